// The byte transport under the line I/O: plain TCP, or TLS laid over it
// once STARTTLS or the port asks for it, so that the dialogue never knows
// which one carries it.
#pragma once

#include <cstddef>

class Transport {
 public:
  virtual ~Transport() = default;
  // Like recv and send: the bytes moved, 0 at the end of the stream (read),
  // -1 with errno set on failure; ETIMEDOUT when nothing could move within
  // timeout_ms (-1: wait as long as it takes). A transport that has a
  // reason of its own to give (TLS) reports it and sets errno to EPROTO.
  virtual long read(char *buf, size_t len, int timeout_ms) = 0;
  virtual long write(const char *buf, size_t len, int timeout_ms) = 0;
  // Whether bytes have come that a read would return now; nothing is
  // consumed and nothing waits.
  virtual bool pending() const = 0;
};

// Plain TCP on a connected socket that it does not own.
class PlainTransport : public Transport {
 public:
  explicit PlainTransport(int fd) : fd_(fd) {}
  long read(char *buf, size_t len, int timeout_ms) override;
  long write(const char *buf, size_t len, int timeout_ms) override;
  bool pending() const override;

 private:
  int fd_;
};

// The steady clock in milliseconds, for deadlines.
long long nowms();

// Asks for the ACK of what was just read to go at once. A relay that writes
// each pipelined reply on its own holds the next behind the ACK of the
// last (Nagle), and a delayed ACK would then cost up to 40 ms a reply.
void quickack(int fd);

// Waits until fd is readable (events POLLIN) or writable (POLLOUT); 0 when
// it is, -1 with errno ETIMEDOUT or the poll error. With no time limit
// (-1) it returns at once: the blocking call itself waits.
int waitfor(int fd, short events, int timeout_ms);
// The same until the steady-clock time deadline (nowms), or for as long as
// it takes with -1.
int waituntil(int fd, short events, long long deadline);

// A bound on one whole operation, so that retries and signals cannot
// stretch it.
class Deadline {
 public:
  explicit Deadline(int timeout_ms) : end_(timeout_ms < 0 ? -1 : nowms() + timeout_ms) {}
  // What is left in ms; 0 once it is over; -1 without a limit.
  int left() const;
  // Waits for events on fd; 0 when ready, -1 with errno (ETIMEDOUT).
  int wait(int fd, short events) const { return waituntil(fd, events, end_); }

 private:
  long long end_;  // nowms time; -1: none
};
