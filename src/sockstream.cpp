#include "sockstream.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/types.h>

namespace {

// MSG_NOSIGNAL: a relay that hung up must give a send error to report,
// not a SIGPIPE that kills the run without a word.
constexpr int kSendFlags = MSG_NOSIGNAL;

// recv of one byte; EINTR is not an error.
ssize_t recvbyte(int sock, char *c) {
  ssize_t r;
  do {
    r = recv(sock, c, 1, 0);
  } while (r < 0 && errno == EINTR);
  return r;
}

// Sends all of text: a short send is continued, never taken as done.
int sendall(int sock, const char *text, size_t len) {
  while (len > 0) {
    ssize_t r = send(sock, text, len, kSendFlags);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      perror("Error on socket send");
      return -1;
    }
    text += r;
    len -= static_cast<size_t>(r);
  }
  return 0;
}

char buffer[kFormatSize];

// Held output of the batching socket.
constexpr size_t kHoldSize = 64 * 1024;
char held[kHoldSize];
size_t heldlen;
int holding = -1;  // the socket whose output is held, or -1
bool holdfailed;   // a send failed since sockhold: drop the rest quietly

int flushheld() {
  if (heldlen > 0 && !holdfailed && sendall(holding, held, heldlen) < 0)
    holdfailed = true;
  heldlen = 0;
  return holdfailed ? -1 : 0;
}

// Sends text, or holds it when sock is batching.
int put(int sock, const char *text, size_t len) {
  if (sock != holding)
    return sendall(sock, text, len);
  if (holdfailed)
    return -1;  // reported at the failed send; the relay is gone
  if (heldlen + len > kHoldSize && flushheld() < 0)
    return -1;
  if (len >= kHoldSize) {  // too big to hold: straight out
    if (sendall(sock, text, len) < 0) {
      holdfailed = true;
      return -1;
    }
    return 0;
  }
  memcpy(held + heldlen, text, len);
  heldlen += len;
  return 0;
}

void flushbeforeread(int sock) {
  if (sock == holding)
    sockflush(sock);
}

}  // namespace

void sockhold(int sock) {
  if (holding >= 0 && holding != sock)
    sockflush(holding);
  holding = sock;
  heldlen = 0;
  holdfailed = false;
}

int sockflush(int sock) {
  if (sock != holding)
    return 0;
  int result = flushheld();
  holding = -1;
  return result;
}

int sockgetc(int sock) {
  flushbeforeread(sock);
  char c;
  ssize_t r = recvbyte(sock, &c);
  if (r < 0) {
    perror("Error on socket recv");
    return -1;
  }
  if (r == 0)
    return -1;  // peer closed: nothing more will come
  return static_cast<signed char>(c);
}

char *sockgets(char *line, int size, int sock) {
  flushbeforeread(sock);
  int count = 0;
  while (count < size - 1) {
    ssize_t r = recvbyte(sock, line + count);
    if (r < 0) {
      perror("Error on socket recv");
      return nullptr;
    }
    if (r == 0)
      break;
    if (line[count++] == '\n')
      break;
  }
  if (size >= 1)
    line[count] = '\0';
  return line;
}

int sockputc(int c, int sock) {
  char byte = static_cast<char>(c & 0xff);
  if (put(sock, &byte, 1) < 0)
    return -1;
  return c;
}

int sockputs(const char *text, int sock) {
  if (put(sock, text, strlen(text)) < 0)
    return -1;
  return 1;
}

int sockprintf(int sock, const char *fmt, ...) {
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
