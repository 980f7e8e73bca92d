#include "connect.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdarg>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <vector>
#include <cstdio>
#include <cstring>
#include <memory>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "transport.h"
#include "texts.h"

namespace {

constexpr int kNameSize = 256;

std::string *held = nullptr;  // see holdconnectionlines

// A line of connectrelay's on standard error, or held back.
__attribute__((format(printf, 1, 2))) void connectline(const char *format, ...) {
  va_list args;
  va_start(args, format);
  if (held == nullptr) {
    vfprintf(stderr, format, args);
  } else {
    char line[1024];
    vsnprintf(line, sizeof line, format, args);
    held->append(line);
  }
  va_end(args);
}

// Each write is a whole command or a full batch of text: waiting to
// coalesce only delays the dot line behind a delayed acknowledgement.
void nodelay(int s) {
  int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

constexpr int kAttemptDelayMs = 250;  // RFC 8305's connection attempt delay

struct AddrInfoFree {
  void operator()(addrinfo *a) const { freeaddrinfo(a); }
};

std::string addresstext(const sockaddr *sa) {
  char text[INET6_ADDRSTRLEN] = "?";
  if (sa->sa_family == AF_INET)
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in *>(sa)->sin_addr, text, sizeof text);
  else if (sa->sa_family == AF_INET6)
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6 *>(sa)->sin6_addr, text, sizeof text);
  return text;
}

// The addresses with their families alternating, the resolver's order kept
// within each family.
std::vector<const addrinfo *> interleaved(const addrinfo *list) {
  std::vector<const addrinfo *> first, other;
  for (const addrinfo *a = list; a != nullptr; a = a->ai_next)
    (a->ai_family == list->ai_family ? first : other).push_back(a);
  std::vector<const addrinfo *> out;
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size())
      out.push_back(first[i]);
    if (i < other.size())
      out.push_back(other[i]);
  }
  return out;
}

// The try of address failed with err: said, or held.
void sayunconnected(const std::string &address, int err) {
  connectline(text::kConnectionFailed, address.c_str(), strerror(err));
}

struct Attempt {
  int fd;
  std::string address;
};

}  // namespace

namespace {

// A dotted address as a host entry, so that one connect loop serves both
// kinds.
struct DottedHost {
  char name[kNameSize];
  in_addr_t address;
  char *list[2];
  hostent entry;
};

// The host entry of host: a dotted address's in *dotted, else the
// resolver's. Null after saying why, *unknown set when no such host is known.
hostent *hostentry(const char *host, DottedHost *dotted, bool *unknown) {
  *unknown = false;
  if (host[0] >= '0' && host[0] <= '9') {
    dotted->address = inet_addr(host);
    if (dotted->address != INADDR_NONE) {
      if (strlen(host) >= sizeof dotted->name) {
        fprintf(stderr, text::kHostNameTooLong, host, kNameSize - 1);
        return nullptr;
      }
      strcpy(dotted->name, host);
      dotted->list[0] = reinterpret_cast<char *>(&dotted->address);
      dotted->list[1] = nullptr;
      dotted->entry.h_name = dotted->name;
      dotted->entry.h_aliases = nullptr;
      dotted->entry.h_addrtype = AF_INET;
      dotted->entry.h_length = 4;
      dotted->entry.h_addr_list = dotted->list;
      return &dotted->entry;
    }
  }
  hostent *hp = gethostbyname(host);
  if (hp == nullptr) {
    fprintf(stderr, text::kUnknownHost, host);
    *unknown = true;
  }
  return hp;
}

// Each address of hp in turn on port (network order) until one connects;
// each failure said, and the tries after the first on log.
Connected connectentry(const hostent *hp, int port, FILE *log) {
  sockaddr_in sin;
  memset(&sin, 0, sizeof sin);
  sin.sin_family = static_cast<sa_family_t>(hp->h_addrtype);
  sin.sin_port = static_cast<in_port_t>(port);
  size_t addrlen = static_cast<size_t>(hp->h_length);
  if (addrlen > sizeof sin.sin_addr)
    addrlen = sizeof sin.sin_addr;

  int last = 0;
  for (char **ap = hp->h_addr_list; ap != nullptr && *ap != nullptr; ++ap) {
    int s = socket(hp->h_addrtype, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0) {
      perror("socket");
      return Connected{};
    }
    memcpy(&sin.sin_addr, *ap, addrlen);
    if (last < 0)
      transcript(log, text::kTrying, inet_ntoa(sin.sin_addr));
    do
      last = connect(s, reinterpret_cast<sockaddr *>(&sin), sizeof sin);
    while (last < 0 && errno == EINTR);
    if (last == 0) {
      nodelay(s);
      return Connected{s};
    }
    int err = errno;
    fprintf(stderr, text::kConnectionTo, inet_ntoa(sin.sin_addr));
    errno = err;
    perror("");
    close(s);
  }
  transcript(log, text::kGivingUp);
  return Connected{};
}

}  // namespace

Connected get_tcp_socket(const char *host, FILE *log) {
  servent *sp = getservbyname("smtp", "tcp");
  if (sp == nullptr) {
    fprintf(stderr, text::kUnknownService);
    return Connected{};
  }
  DottedHost dotted;
  bool unknown;
  const hostent *hp = hostentry(host, &dotted, &unknown);
  if (hp == nullptr)
    return unknown ? Connected{-1, true} : Connected{};
  return connectentry(hp, sp->s_port, log);
}

namespace {

// The relay's addresses in the order they are tried, and the lists that
// hold them.
struct Addresses {
  std::unique_ptr<addrinfo, AddrInfoFree> found, more;
  std::vector<const addrinfo *> order;
};

enum class Resolved { kFound, kNoAddress, kFailed };

// The addresses of host into *out; each failure reported.
Resolved resolve(const char *host, int port, Addresses *out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // No AI_ADDRCONFIG: it hides every address of a family whose only local
  // address is loopback, and an unreachable family fails fast anyway.
  hints.ai_flags = AI_NUMERICSERV;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  addrinfo *found = nullptr;
  int gai = getaddrinfo(host, service, &hints, &found);
  if (gai != 0) {
    if (gai == EAI_SYSTEM)
      connectline(text::kHostError, host, strerror(errno));
    else if (gai == EAI_NONAME || gai == EAI_NODATA || gai == EAI_FAMILY)
      connectline(text::kUnknownHost, host);
    else
      connectline(text::kHostError, host, gai_strerror(gai));
    return gai == EAI_NONAME || gai == EAI_NODATA ? Resolved::kNoAddress : Resolved::kFailed;
  }
  out->found.reset(found);
  // The hosts file gives one family only, that of its first line for the
  // name: ask for the other one too.
  bool mixed = false;
  for (const addrinfo *a = found; a != nullptr; a = a->ai_next)
    mixed = mixed || a->ai_family != found->ai_family;
  if (!mixed && (found->ai_family == AF_INET || found->ai_family == AF_INET6)) {
    hints.ai_family = found->ai_family == AF_INET ? AF_INET6 : AF_INET;
    addrinfo *extra = nullptr;
    if (getaddrinfo(host, service, &hints, &extra) == 0) {
      out->more.reset(extra);
      addrinfo *last = found;
      while (last->ai_next != nullptr)
        last = last->ai_next;
      last->ai_next = extra;  // unlinked again before either list is freed
    }
  }
  out->order = interleaved(found);
  if (out->more) {
    for (addrinfo *a = found; a != nullptr; a = a->ai_next)
      if (a->ai_next == out->more.get())
        a->ai_next = nullptr;
  }
  return Resolved::kFound;
}

// Connections to the addresses in turn, the next kAttemptDelayMs after the
// last unless that failed first (RFC 8305): the first to connect wins.
class Race {
 public:
  Race(const std::vector<const addrinfo *> &order, FILE *log) : order_(order), log_(log) {}

  // The winner's socket, made blocking; -1 when none connected by the
  // deadline (nowms; -1: none).
  int run(long long deadline) {
    while (winner_ < 0) {
      long long now = nowms();
      if (deadline >= 0 && now >= deadline)
        break;
      if (next_ < order_.size() && (pending_.empty() || now >= nextstart_)) {
        start(now);
        continue;
      }
      if (pending_.empty())
        break;  // every address failed
      if (!await(now, deadline))
        break;
    }
    for (const Attempt &p : pending_) {
      if (winner_ < 0)
        sayunconnected(p.address, ETIMEDOUT);
      close(p.fd);
    }
    if (winner_ < 0) {
      transcript(log_, text::kGivingUp);
      return -1;
    }
    int flags = fcntl(winner_, F_GETFL);
    fcntl(winner_, F_SETFL, flags & ~O_NONBLOCK);
    nodelay(winner_);
    return winner_;
  }

 private:
  // The next address's attempt.
  void start(long long now) {
    const addrinfo *a = order_[next_];
    std::string address = addresstext(a->ai_addr);
    if (next_++ > 0)
      transcript(log_, text::kTrying, address.c_str());
    int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd < 0) {
      perror("socket");  // this family may be missing: try the others
      return;
    }
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      winner_ = fd;
      return;
    }
    if (errno != EINPROGRESS) {
      sayunconnected(address, errno);
      close(fd);
      return;  // the next one at once
    }
    pending_.push_back({fd, address});
    nextstart_ = now + kAttemptDelayMs;
  }

  // Waits for an attempt to finish, the next start, or the deadline, and
  // takes what finished; false when the wait itself failed.
  bool await(long long now, long long deadline) {
    long long until = next_ < order_.size() ? nextstart_ : -1;
    if (deadline >= 0 && (until < 0 || deadline < until))
      until = deadline;
    int wait = until < 0 ? -1 : static_cast<int>(until > now ? until - now : 0);
    std::vector<pollfd> fds;
    for (const Attempt &p : pending_)
      fds.push_back({p.fd, POLLOUT, 0});
    int r = poll(fds.data(), fds.size(), wait);
    if (r < 0 && errno != EINTR) {
      perror("poll");
      return false;
    }
    for (size_t i = fds.size(); i-- > 0;) {
      if (fds[i].revents == 0)
        continue;
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(fds[i].fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err == 0 && winner_ < 0) {
        winner_ = fds[i].fd;
        pending_.erase(pending_.begin() + static_cast<long>(i));
        continue;
      }
      if (err != 0) {
        sayunconnected(pending_[i].address, err);
        close(fds[i].fd);
        pending_.erase(pending_.begin() + static_cast<long>(i));
        nextstart_ = 0;  // a failure starts the next one at once
      }
    }
    return true;
  }

  const std::vector<const addrinfo *> &order_;
  FILE *log_;
  std::vector<Attempt> pending_;
  size_t next_ = 0;
  long long nextstart_ = 0;  // when the next attempt may start
  int winner_ = -1;
};

}  // namespace

Connected connectrelay(const char *host, int port, int timeout_ms, FILE *log) {
  Addresses addresses;
  if (Resolved r = resolve(host, port, &addresses); r != Resolved::kFound)
    return Connected{-1, r == Resolved::kNoAddress};
  long long deadline = timeout_ms < 0 ? -1 : nowms() + timeout_ms;
  return Connected{Race(addresses.order, log).run(deadline)};
}

void holdconnectionlines(std::string *lines) { held = lines; }
