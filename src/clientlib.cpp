#include "clientlib.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "sockstream.h"

int sockt = -1;

namespace {

constexpr int kNameSize = 256;
constexpr int kGreetingSize = 256;

char buf[kNameSize];

// Host entry for a dotted address, so one connect loop serves both kinds.
char namebuf[kNameSize];
in_addr_t defaddr;
char *alist[2];
hostent def;

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// The number at the start of a reply, as atoi reads it, but held to the
// range of int instead of overflowing.
int replynumber(const char *text) {
  long n = strtol(text, nullptr, 10);
  if (n > INT_MAX)
    return INT_MAX;
  if (n < INT_MIN)
    return INT_MIN;
  return static_cast<int>(n);
}

int get_tcp_socket(const char *host) {
  servent *sp = getservbyname("smtp", "tcp");
  if (sp == nullptr) {
    fprintf(stderr, "smtp/tcp: Unknown service.\n");
    return -1;
  }
  hostent *hp = nullptr;
  if (host[0] >= '0' && host[0] <= '9') {
    defaddr = inet_addr(host);
    if (defaddr != INADDR_NONE) {
      if (strlen(host) >= sizeof namebuf) {
        fprintf(stderr, "%s: host name too long (at most %d characters).\n", host, kNameSize - 1);
        return -1;
      }
      strcpy(namebuf, host);
      alist[0] = reinterpret_cast<char *>(&defaddr);
      alist[1] = nullptr;
      def.h_name = namebuf;
      def.h_aliases = nullptr;
      def.h_addrtype = AF_INET;
      def.h_length = 4;
      def.h_addr_list = alist;
      hp = &def;
    }
  }
  if (hp == nullptr)
    hp = gethostbyname(host);
  if (hp == nullptr) {
    fprintf(stderr, "%s: Unknown host.\n", host);
    return -1;
  }

  sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = static_cast<sa_family_t>(hp->h_addrtype);
  sin.sin_port = static_cast<in_port_t>(sp->s_port);
  size_t addrlen = static_cast<size_t>(hp->h_length);
  if (addrlen > sizeof sin.sin_addr)
    addrlen = sizeof sin.sin_addr;

  int last = 0;
  for (char **ap = hp->h_addr_list; ap != nullptr && *ap != nullptr; ++ap) {
    int s = socket(hp->h_addrtype, SOCK_STREAM, 0);
    if (s < 0) {
      perror("socket");
      return -1;
    }
    memcpy(&sin.sin_addr, *ap, addrlen);
    if (last < 0)
      fprintf(stderr, "trying %s\n", inet_ntoa(sin.sin_addr));
    last = connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    if (last == 0) {
      // Each write is a whole command or a full batch of text: waiting to
      // coalesce only delays the dot line behind a delayed acknowledgement.
      int one = 1;
      setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      return s;
    }
    int err = errno;
    fprintf(stderr, "connection to %s: ", inet_ntoa(sin.sin_addr));
    errno = err;
    perror("");
    close(s);
  }
  fprintf(stderr, "giving up...\n");
  return -1;
}

// Skips the continuation lines of a multi-line greeting.
void getagain(char *line, int size) {
  size_t len = strlen(line);
  while (len > 4 && line[3] == '-') {
    // A failed read would leave the same line behind and loop for ever.
    if (get_server(line, size) < 0)
      break;
  }
}

}  // namespace

const char *getserverbyfile(const char *file) {
  if (const char *env = getenv("MAILSERVER")) {
    if (strlen(env) >= sizeof buf) {
      fprintf(stderr, "MAILSERVER is too long (at most %d characters).\n", kNameSize - 1);
      return nullptr;
    }
    strcpy(buf, env);
    return buf;
  }
  if (file == nullptr)
    return nullptr;
  File f(fopen(file, "rb"));
  if (!f)
    return nullptr;
  while (fgets(buf, sizeof buf, f.get()) != nullptr) {
    if (buf[0] == '\n' || buf[0] == '#')
      continue;
    if (char *lf = strchr(buf, '\n'))
      *lf = '\0';
    return buf;
  }
  return nullptr;
}

int server_init(const char *host) {
  sockt = get_tcp_socket(host);
  if (sockt < 0)
    return -1;
  char line[kGreetingSize];
  get_server(line, sizeof line);
  getagain(line, sizeof line);
  return replynumber(line);
}

int handle_server_response(int code, const char *host) {
  if (code >= 200 && code <= 299)
    return 0;
  printf("Unexpected response code from %s news server: %d\n", host, code);
  return -1;
}

void put_server(const char *command) {
  fprintf(stderr, ">>> %s\n", command);
  sockprintf(sockt, "%s\r\n", command);
}

int get_server(char *line, int size) {
  memset(line, 0, static_cast<size_t>(size));
  if (sockgets(line, size, sockt) == nullptr)
    return -1;
  char *end = strchr(line, '\r');
  if (end == nullptr)
    end = strchr(line, '\n');
  if (end != nullptr)
    *end = '\0';
  return 0;
}

void close_server() {
  if (sockt == -1)
    return;
  put_server("QUIT");
  char line[kGreetingSize];
  get_server(line, sizeof line);
  printf("Closing socket.\n");
  close(sockt);
  sockt = -1;
}
