// Byte, line and formatted I/O on the relay connection. This is the only
// code that moves bytes on it, through the connection's transport.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>

#include "transport.h"

// One formatted write fits this buffer without allocation.
inline constexpr int kFormatSize = 4096;
inline constexpr size_t kReadSize = 4096;
// Held output goes out in writes this large.
inline constexpr size_t kHoldSize = 64 * 1024;
// Replies read while a write waits are kept up to this much: a relay that
// says more, unasked, is given up.
inline constexpr size_t kEarlyMax = 4 * 1024 * 1024;

// Whether the n bytes at p begin a 421 reply: the relay closing the session
// (RFC 5321 3.8), as it may say in the place of any reply.
inline bool closingreply(const char *p, size_t n) { return n >= 3 && p[0] == '4' && p[1] == '2' && p[2] == '1'; }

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
  // the relay was waiting unread when more was to be sent (see sockinstep);
  // kClosing: that something was a 421, the relay closing the session,
  // which waits to be read as the next reply.
  enum State { kOk, kClosed, kTimedOut, kFailed, kOutOfStep, kClosing };
  State state = kOk;
  // The ledger: a reply owed for each command, text or QUIT whose bytes
  // went out or are about to, oldest first. Each holds the command shown in
  // the transcript when its reply is read ("" when it was shown as sent).
  // While any is owed, what waits unread is theirs, not out of step.
  std::deque<std::string> due;

  // Bytes received and not yet read: what came while a write waited
  // (early), then the read-ahead.
  std::string early;
  bool ended = false;  // the relay closed its side while a write waited
  char in[kReadSize];
  size_t inpos = 0, inlen = 0;

  // Whole replies in a run of bytes, counted as the bytes pass: lines ended
  // by LF whose fourth byte is no '-' (RFC 5321 4.2.1).
  struct ReplyEnds {
    size_t count = 0;
    size_t at = 0;      // the place in the current line
    bool more = false;  // the current line goes on in another
    void pass(const char *p, size_t n);
  };
  // Those received and those read: the difference waits unread, counted
  // once each however often the ledger asks.
  ReplyEnds received, taken;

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

// Enters a reply owed in the ledger, before the bytes that ask for it go
// out; shown is the command to show when it is read.
inline void sockowe(SockStream &sock, std::string shown = "") { sock.due.push_back(std::move(shown)); }

// Replies are matched to commands by their order alone, so one that came
// before anything asked for it would pass for the answer to the next
// command, and every later one be out of step. Each send first checks that
// nothing is waiting (sockwaiting); when something is, it sends nothing and
// the stream is out of step for good: state kOutOfStep, and every later
// read or write fails at once, leaving what waits unread. False then. A
// 421 waiting so is the relay closing the session (RFC 5321 3.8): state
// kClosing, nothing more is sent, and the 421 is read as the next reply.
// While replies are owed (sock.due), what waits is theirs, unless more
// whole replies wait than are owed: then the stream is out of step all the
// same. Nothing waits for bytes to come.
bool sockinstep(SockStream &sock);

// A reply read that no command in step could have had: the stream is out of
// step from here on, as sockinstep leaves it.
inline void sockoutofstep(SockStream &sock) {
  if (sock.state == SockStream::kOk)
    sock.state = SockStream::kOutOfStep;
}
