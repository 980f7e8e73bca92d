/* The floor for a message: a client that does nothing but write a prebuilt,
 * pipelined SMTP stream (EHLO to QUIT, text already dot-stuffed with CR LF)
 * to the relay, then read until the relay closes, so that the relay has had
 * all of it.
 *   floor ADDRESS PORT STREAM
 * Exit status 0 only when no reply was 4xx or 5xx and the last was 221. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: floor ADDRESS PORT STREAM\n");
        return 2;
    }
    int fd = open(argv[3], O_RDONLY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) < 0) { perror(argv[3]); return 2; }
    /* Mapped and faulted in up front: no copy, the cheapest way to have it. */
    const char *text = mmap(NULL, st.st_size, PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
    if (text == MAP_FAILED) { perror("mmap"); return 2; }

    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons(atoi(argv[2]))};
    if (inet_pton(AF_INET, argv[1], &sa.sin_addr) != 1) return 2;
    int s = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(s, (struct sockaddr *)&sa, sizeof sa) < 0) { perror("connect"); return 1; }

    for (off_t done = 0; done < st.st_size;) {
        ssize_t n = write(s, text + done, st.st_size - done);
        if (n <= 0) { perror("write"); return 1; }
        done += n;
    }

    /* The replies are a few hundred bytes; keep them to check them. */
    static char replies[1 << 16];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(s, replies + got, sizeof replies - 1 - got);
        if (n < 0) { perror("read"); return 1; }
        if (n == 0 || got + n == sizeof replies - 1) { got += n; break; }
        got += n;
    }
    replies[got] = 0;
    const char *last = NULL;
    for (const char *p = replies; *p; p = strchr(p, '\n') ? strchr(p, '\n') + 1 : p + strlen(p)) {
        if (*p == '4' || *p == '5') { fprintf(stderr, "floor: refused: %.80s\n", p); return 1; }
        last = p;
    }
    if (!last || strncmp(last, "221", 3) != 0) { fprintf(stderr, "floor: no 221 at the end\n"); return 1; }
    return 0;
}
