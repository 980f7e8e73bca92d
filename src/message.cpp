#include "message.h"

#include <cerrno>
#include <cstring>

#include "sockstream.h"
#include "textinput.h"

namespace {

constexpr int kPieceSize = 2048;

void copybegin(MessageCopy &c) {
  c.bounceofs = c.copylen;
  c.copying = c.bounceofs <= kCopyBound - 1;
}

// Appends to the copy, keeping room for `reserve` more characters, so that
// a line end always fits and the buffer never overflows.
void copyadd(MessageCopy &c, const char *text, size_t len, size_t reserve) {
  if (!c.copying)
    return;
  size_t room = static_cast<size_t>(kCopySize - 1 - c.copylen) - reserve;
  if (len > room)
    len = room;
  memcpy(c.bouncemsg + c.copylen, text, len);
  c.copylen += static_cast<int>(len);
  c.bouncemsg[c.copylen] = '\0';
}

}  // namespace

int sendtext(FILE *in, SockStream *sock, const char *eol, MessageCopy &copy) {
  TextLines lines(in);
  char line[kPieceSize];
  bool first, last;
  size_t eollen = strlen(eol);
  while (lines.next(line, sizeof line, &first, &last) >= 0) {
    if (first) {
      copybegin(copy);
      if (sock != nullptr && line[0] == '.')
        sockputc('.', *sock);
    }
    if (sock != nullptr) {
      if (last)
        sockprintf(*sock, "%s\r\n", line);
      else
        sockputs(line, *sock);
    }
    copyadd(copy, line, strlen(line), eollen);
    if (last)
      copyadd(copy, eol, eollen, 0);
  }
  if (lines.error() != 0) {
    errno = lines.error();
    return -1;
  }
  return 0;
}
