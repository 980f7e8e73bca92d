#include "sockstream.h"

#include <cerrno>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <string>

#include "texts.h"

namespace {

void setfailure(SockStream &s, const char *what) {
  if (errno == ETIMEDOUT) {
    s.state = SockStream::kTimedOut;  // the caller says which reply was late
    return;
  }
  s.state = SockStream::kFailed;
  if (errno != EPROTO)  // EPROTO: the transport gave its own reason
    perror(what);
}

// Takes what the relay has sent by now, without waiting, into the early
// bytes: -1 when it sends more than any replies owed can be.
int takearrived(SockStream &s) {
  char buf[kReadSize];
  while (!s.ended) {
    long r = s.transport->read(buf, sizeof buf, 0);
    if (r == 0) {
      s.ended = true;  // what came is still read; then the end
    } else if (r < 0) {
      return errno == ETIMEDOUT ? 0 : -1;
    } else if (s.early.size() + static_cast<size_t>(r) > kEarlyMax) {
      fprintf(stderr, text::kTooMuchEarly, kEarlyMax);
      errno = EPROTO;
      return -1;
    } else {
      s.early.append(buf, static_cast<size_t>(r));
      s.received.pass(buf, static_cast<size_t>(r));
    }
  }
  return 0;
}

// A write that would wait while replies are owed: the relay may be
// answering as it reads (RFC 2920), and would stop reading once its
// replies fill its side, so what comes is read while the write waits.
long writeowed(SockStream &s, const char *text, size_t len) {
  for (;;) {
    long r = s.transport->write(text, len, 0);
    if (r >= 0 || errno != ETIMEDOUT)
      return r;
    if (takearrived(s) < 0)
      return -1;
    pollfd p{s.fd, static_cast<short>(POLLOUT | (s.ended ? 0 : POLLIN)), 0};
    int ready;
    while ((ready = poll(&p, 1, s.timeout_ms)) < 0 && errno == EINTR)
      ;
    if (ready == 0)
      errno = ETIMEDOUT;
    if (ready <= 0)
      return -1;
  }
}

// Sends all of text: a short send is continued, never taken as done.
// Nothing is sent when the relay has said something that nothing asked for
// (unless unchecked, for a read's own flush).
int sendall(SockStream &s, const char *text, size_t len, bool checked = true) {
  if (checked && !sockinstep(s))
    return -1;
  while (len > 0) {
    long r = s.due.empty() || s.fd < 0 ? s.transport->write(text, len, s.timeout_ms) : writeowed(s, text, len);
    if (r < 0) {
      setfailure(s, "Error on socket send");
      return -1;
    }
    text += r;
    len -= static_cast<size_t>(r);
  }
  return 0;
}

int flushheld(SockStream &s, bool checked = true) {
  if (s.heldlen > 0 && !s.holdfailed && sendall(s, s.held.get(), s.heldlen, checked) < 0)
    s.holdfailed = true;
  s.heldlen = 0;
  return s.holdfailed ? -1 : 0;
}

// Sends text, or holds it while batching. Held text always goes out from
// the held buffer, never from where it was given, so that the text's own
// buffer is touched by its reader alone.
int put(SockStream &s, const char *text, size_t len) {
  if (!s.holding)
    return sendall(s, text, len);
  while (len > 0) {
    if (s.holdfailed)
      return -1;  // reported at the failed send; the relay is gone
    if (s.heldlen == kHoldSize && flushheld(s) < 0)
      return -1;
    size_t n = kHoldSize - s.heldlen < len ? kHoldSize - s.heldlen : len;
    memcpy(s.held.get() + s.heldlen, text, n);
    s.heldlen += n;
    text += n;
    len -= n;
  }
  return 0;
}

// Refills the read-ahead: 1 with bytes, 0 at the end of the stream, -1.
int fill(SockStream &s) {
  // What is held goes out first, without the check: the reply about to be
  // read may be here already. The dialogue flushes before it reads.
  if (s.holding) {
    flushheld(s, false);
    s.holding = false;
  }
  s.inpos = s.inlen = 0;
  if (!s.early.empty()) {
    size_t n = s.early.size() < sizeof s.in ? s.early.size() : sizeof s.in;
    s.early.copy(s.in, n);
    s.early.erase(0, n);
    s.inlen = n;
    return 1;
  }
  if (s.ended) {
    s.state = SockStream::kClosed;
    return 0;
  }
  int wait = s.timeout_ms;
  if (s.deadline_ms >= 0) {
    long long left = s.deadline_ms - nowms();
    wait = left > 0 ? static_cast<int>(left) : 0;
  }
  long r = s.transport->read(s.in, sizeof s.in, wait);
  if (r < 0) {
    setfailure(s, "Error on socket recv");
    return -1;
  }
  if (r == 0) {
    s.state = SockStream::kClosed;
    return 0;
  }
  s.inlen = static_cast<size_t>(r);
  s.received.pass(s.in, s.inlen);
  return 1;
}

}  // namespace

void SockStream::reset(int newfd) {
  fd = newfd;
  plain = PlainTransport(newfd);
  layered.reset();
  transport = &plain;
  state = kOk;
  due.clear();
  early.clear();
  ended = false;
  deadline_ms = -1;
  inpos = inlen = heldlen = 0;
  received = taken = ReplyEnds{};
  holding = holdfailed = false;
}

void SockStream::ReplyEnds::pass(const char *p, size_t n) {
  for (size_t i = 0; i < n; ++i, ++at) {
    if (at == 3)
      more = p[i] == '-';
    if (p[i] == '\n') {
      count += more ? 0 : 1;
      at = static_cast<size_t>(-1);
      more = false;
    }
  }
}

bool sockwaiting(const SockStream &sock) {
  return !sock.early.empty() || sock.inpos < sock.inlen || sock.transport->pending();
}

namespace {

// Whether what waits unasked is a 421: the relay closing the session.
bool unaskedclose(SockStream &sock) {
  char buf[kReadSize];
  long r;
  while (sock.early.size() + (sock.inlen - sock.inpos) < 3 && sock.transport->pending() &&
         (r = sock.transport->read(buf, sizeof buf, 0)) > 0) {
    sock.early.append(buf, static_cast<size_t>(r));
    sock.received.pass(buf, static_cast<size_t>(r));
  }
  std::string head(sock.in + sock.inpos, sock.inlen - sock.inpos);
  head += sock.early.substr(0, 3);
  return closingreply(head.data(), head.size());
}

}  // namespace

namespace {

// Whole replies among the bytes received and not read, with what the
// transport has taken in by now. A line cut short is no reply yet.
size_t wholereplies(SockStream &sock) {
  char buf[kReadSize];
  long r;
  // Only what is here: a failure or the end shows at the next read.
  while (!sock.ended && sock.early.size() < kEarlyMax && sock.transport->pending() &&
         (r = sock.transport->read(buf, sizeof buf, 0)) > 0) {
    sock.early.append(buf, static_cast<size_t>(r));
    sock.received.pass(buf, static_cast<size_t>(r));
  }
  return sock.received.count - sock.taken.count;
}

// The whole replies waiting before the first that is a 421, the relay
// closing the session (RFC 5321 3.8), which may come unasked in the place
// of any reply: what follows it is no reply to anything. SIZE_MAX when no
// 421 waits.
size_t beforeclosing(const SockStream &sock) {
  std::string unread(sock.in + sock.inpos, sock.inlen - sock.inpos);
  unread += sock.early;
  SockStream::ReplyEnds ends = sock.taken;  // where the reading stands
  ends.count = 0;
  // A reply begun before what waits cannot be looked at.
  size_t start = ends.at == 0 ? 0 : std::string::npos;
  for (size_t i = 0; i < unread.size(); ++i) {
    size_t before = ends.count;
    ends.pass(unread.data() + i, 1);
    if (ends.count == before)
      continue;
    if (start != std::string::npos && closingreply(unread.data() + start, unread.size() - start))
      return before;
    start = i + 1;
  }
  return SIZE_MAX;
}

}  // namespace

bool sockinstep(SockStream &sock) {
  if (sock.state == SockStream::kOutOfStep || sock.state == SockStream::kClosing)
    return false;
  if (!sock.due.empty()) {
    // More replies waiting than are owed: one came that nothing asked for,
    // and those read since may answer other commands than they seem to.
    size_t waiting = sockwaiting(sock) ? wholereplies(sock) : 0;
    if (waiting <= sock.due.size() || beforeclosing(sock) <= sock.due.size())
      return true;
    sock.state = SockStream::kOutOfStep;
    return false;
  }
  if (!sockwaiting(sock))
    return true;
  sock.state = unaskedclose(sock) ? SockStream::kClosing : SockStream::kOutOfStep;
  return false;
}

void sockhold(SockStream &sock) {
  if (!sock.held)
    sock.held = std::make_unique<char[]>(kHoldSize);
  sock.holding = true;
  sock.heldlen = 0;
  sock.holdfailed = false;
}

char *sockroommore(SockStream &sock, size_t len) {
  if (!sock.holding || len > kHoldSize || flushheld(sock) < 0)
    return nullptr;
  return sock.held.get();
}

int sockflush(SockStream &sock) {
  if (!sock.holding)
    return 0;
  int result = flushheld(sock);
  sock.holding = false;
  return result;
}

long sockgetline(char *line, size_t cap, SockStream &sock) {
  if (sock.state == SockStream::kOutOfStep)
    return -1;  // what waits would pass for the reply
  size_t count = 0;
  while (count + 1 < cap) {
    if (sock.inpos == sock.inlen) {
      int r = fill(sock);
      if (r < 0)
        return -1;
      if (r == 0)
        break;
    }
    // Take the rest of the line, or what fits, from the read-ahead.
    size_t avail = sock.inlen - sock.inpos;
    size_t room = cap - 1 - count;
    size_t n = avail < room ? avail : room;
    const char *src = sock.in + sock.inpos;
    const void *lf = memchr(src, '\n', n);
    if (lf != nullptr)
      n = static_cast<size_t>(static_cast<const char *>(lf) - src) + 1;
    memcpy(line + count, src, n);
    sock.taken.pass(src, n);
    sock.inpos += n;
    count += n;
    if (lf != nullptr)
      break;
  }
  if (cap >= 1)
    line[count] = '\0';
  return static_cast<long>(count);
}

int sockwritemore(SockStream &sock, const char *data, size_t len) { return put(sock, data, len); }

int sockprintf(SockStream &sock, const char *fmt, ...) {
  char buffer[kFormatSize];
  va_list ap;
  va_start(ap, fmt);
  int count = vsnprintf(buffer, sizeof buffer, fmt, ap);
  va_end(ap);
  if (count < 0)
    return -1;
  const char *text = buffer;
  std::string big;
  if (count >= kFormatSize) {
    // Too long for the buffer: format again into one that fits, never cut.
    big.resize(static_cast<size_t>(count) + 1);
    va_start(ap, fmt);
    vsnprintf(big.data(), big.size(), fmt, ap);
    va_end(ap);
    text = big.c_str();
  }
  // The text ends at its first NUL (a %c of 0), the count does not.
  if (put(sock, text, strlen(text)) < 0)
    return -1;
  return count;
}
