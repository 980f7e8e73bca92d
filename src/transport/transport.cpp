#include "transport.h"

#include <cerrno>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

long long nowms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void quickack(int fd) {
#ifdef TCP_QUICKACK
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);  // not kept by the kernel: set after each read
#else
  (void)fd;
#endif
}

int waituntil(int fd, short events, long long deadline) {
  pollfd p{fd, events, 0};
  for (;;) {
    int left = -1;
    if (deadline >= 0) {
      long long ms = deadline - nowms();  // a signal does not stretch the wait
      left = ms > 0 ? (ms < 0x7fffffff ? static_cast<int>(ms) : 0x7fffffff) : 0;
    }
    int r = poll(&p, 1, left);
    if (r > 0)
      return 0;  // ready, or an error the next call will report
    if (r == 0) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (errno != EINTR)
      return -1;
  }
}

int waitfor(int fd, short events, int timeout_ms) {
  if (timeout_ms < 0)
    return 0;  // the blocking call itself waits
  return waituntil(fd, events, nowms() + timeout_ms);
}

long PlainTransport::read(char *buf, size_t len, int timeout_ms) {
  for (;;) {
    if (waitfor(fd_, POLLIN, timeout_ms) < 0)
      return -1;
    // With a time limit nothing may block past the poll.
    long r = recv(fd_, buf, len, timeout_ms >= 0 ? MSG_DONTWAIT : 0);
    if (r > 0)
      quickack(fd_);
    if (r >= 0 || (errno != EINTR && errno != EAGAIN))
      return r;
  }
}

long PlainTransport::write(const char *buf, size_t len, int timeout_ms) {
  // The send is tried first: the socket has room far more often than not,
  // and a poll before every write would double the system calls.
  for (bool tried = false;; tried = true) {
    if (tried && waitfor(fd_, POLLOUT, timeout_ms) < 0)
      return -1;
    // MSG_NOSIGNAL: a relay that hung up must give a send error to report,
    // not a SIGPIPE that kills the run without a word.
    long r = send(fd_, buf, len, MSG_NOSIGNAL | (timeout_ms >= 0 ? MSG_DONTWAIT : 0));
    if (r >= 0 || (errno != EINTR && errno != EAGAIN))
      return r;
  }
}

bool PlainTransport::pending() const {
  char c;
  return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
}

int Deadline::left() const {
  if (end_ < 0)
    return -1;
  long long ms = end_ - nowms();
  return ms > 0 ? (ms < 0x7fffffff ? static_cast<int>(ms) : 0x7fffffff) : 0;
}
