// Byte, line and formatted I/O on the relay connection. This is the only
// code that moves bytes on it, through the connection's transport.
#pragma once

#include <cstddef>
#include <memory>

#include "transport.h"

// One formatted write fits this buffer without allocation.
inline constexpr int kFormatSize = 4096;
inline constexpr size_t kReadSize = 4096;
// Held output goes out in writes this large.
inline constexpr size_t kHoldSize = 64 * 1024;

// A connected socket with its transport, read-ahead and held output.
struct SockStream {
  explicit SockStream(int fd = -1) : fd(fd), plain(fd), transport(&plain) {}
  SockStream(const SockStream &) = delete;
  SockStream &operator=(const SockStream &) = delete;
  // Back to plain TCP on a new socket, with nothing read or held.
  void reset(int newfd);

  int fd;
  PlainTransport plain;
  Transport *transport;  // plain, or the one laid over it
  // A transport laid over plain (TLS), owned here: it goes with the stream.
  void layer(std::unique_ptr<Transport> over) {
    layered = std::move(over);
    transport = layered ? layered.get() : &plain;
  }
  std::unique_ptr<Transport> layered;
  int timeout_ms = -1;   // for each wait on the relay; -1: none
  // While set (a steady-clock time in ms), reads end there however the
  // bytes trickle in: a whole reply is due by then.
  long long deadline_ms = -1;

  // Why the last read or write stopped short. kOutOfStep: something from
  // the relay was waiting unread when more was to be sent (see sockinstep).
  enum State { kOk, kClosed, kTimedOut, kFailed, kOutOfStep };
  State state = kOk;
  // Replies the relay owes for what went ahead while more is sent (BDAT
  // chunks): while nonzero, what waits unread is theirs, not out of step.
  size_t due = 0;

  // Bytes received and not yet read.
  char in[kReadSize];
  size_t inpos = 0, inlen = 0;

  // Output batching: see sockhold.
  bool holding = false;
  bool holdfailed = false;
  size_t heldlen = 0;
  std::unique_ptr<char[]> held;  // kHoldSize bytes, made by the first sockhold
};

// A line up to and with its LF, at most cap - 1 bytes and a NUL: the count
// of bytes stored, NUL bytes included, also at the end of the stream (check
// sock.state); -1 after a failed or timed-out receive. A failed receive is
// reported here, a timeout is not.
long sockgetline(char *line, size_t cap, SockStream &sock);
int sockprintf(SockStream &sock, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
// Sends len bytes as they are; while batching, they are added to the held
// output right here.
int sockwritemore(SockStream &sock, const char *data, size_t len);
inline int sockwrite(SockStream &sock, const char *data, size_t len) {
  if (sock.holding && !sock.holdfailed && len <= kHoldSize - sock.heldlen) {
    __builtin_memcpy(sock.held.get() + sock.heldlen, data, len);
    sock.heldlen += len;
    return 0;
  }
  return sockwritemore(sock, data, len);
}

// Room for len more bytes at the end of the held output (what is held is
// sent first when it lacks the room), for the caller to write there and
// then add to heldlen; null when not batching, after a failed send, or for
// more than kHoldSize.
char *sockroommore(SockStream &sock, size_t len);
inline char *sockroom(SockStream &sock, size_t len) {
  if (sock.holding && !sock.holdfailed && len <= kHoldSize - sock.heldlen)
    return sock.held.get() + sock.heldlen;
  return sockroommore(sock, len);
}

// Output batching for the message text: after sockhold, what the put
// operations write is gathered and sent in large writes; sockflush sends
// the rest and ends the batching. Reading flushes first, so a reply is never
// awaited with a command still held. The bytes on the wire are the same
// either way; a failed send is reported once, where it fails, and what is
// written after it is dropped.
void sockhold(SockStream &sock);
int sockflush(SockStream &sock);

// Bytes received and not yet read, in the read-ahead or still in the
// transport (the socket, or TLS's buffers): the relay spoke out of turn.
// Nothing is consumed.
bool sockwaiting(const SockStream &sock);

// Replies are matched to commands by their order alone, so one that came
// before anything asked for it would pass for the answer to the next
// command, and every later one be out of step. Each send first checks that
// nothing is waiting (sockwaiting); when something is, it sends nothing and
// the stream is out of step for good: state kOutOfStep, and every later
// read or write fails at once, leaving what waits unread. False then.
// While sock.due is nonzero, what waits is due: true unless out of step.
bool sockinstep(SockStream &sock);
