/* Runs one command and appends its wall time, CPU time (user, system) and
 * peak memory to a file, with microsecond CPU figures from the kernel's
 * rusage rather than GNU time's 10 ms ticks.
 *   measure INPUT OUT [VAR=VALUE...] COMMAND [ARG...]
 * The command's standard input is INPUT, its output goes to /dev/null. OUT
 * gets one line: wall_us user_us sys_us maxrss_kib status. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static long long us(struct timeval tv) { return tv.tv_sec * 1000000LL + tv.tv_usec; }

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: measure INPUT OUT [VAR=VALUE...] COMMAND [ARG...]\n");
        return 2;
    }
    int cmd = 3;
    while (cmd < argc && argv[cmd][0] != '/' && strchr(argv[cmd], '=')) cmd++;
    if (cmd == argc) return 2;
    FILE *out = fopen(argv[2], "ae");
    if (!out) { perror(argv[2]); return 2; }

    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pid_t pid = fork();
    if (pid == 0) {
        int in = open(argv[1], O_RDONLY);
        int null = open("/dev/null", O_WRONLY);
        if (in < 0 || null < 0) _exit(126);
        dup2(in, 0); dup2(null, 1); dup2(null, 2);
        for (int i = 3; i < cmd; i++) putenv(argv[i]);
        execvp(argv[cmd], argv + cmd);
        _exit(127);
    }
    if (pid < 0) { perror("fork"); return 2; }
    int status;
    struct rusage ru;
    /* wait4 gives this child's own rusage (what RUSAGE_CHILDREN adds up). */
    if (wait4(pid, &status, 0, &ru) < 0) { perror("wait4"); return 2; }
    clock_gettime(CLOCK_MONOTONIC, &t1);
    long long wall = (t1.tv_sec - t0.tv_sec) * 1000000LL + (t1.tv_nsec - t0.tv_nsec) / 1000;
    int rc = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    fprintf(out, "%lld %lld %lld %ld %d\n", wall, us(ru.ru_utime), us(ru.ru_stime), ru.ru_maxrss, rc);
    fclose(out);
    return rc;
}
