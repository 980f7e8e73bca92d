#include "message.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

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

// A transport that only counts what it is given.
class Counter : public Transport {
 public:
  long read(char *, size_t, int) override { return 0; }
  long write(const char *, size_t len, int) override {
    count += static_cast<long long>(len);
    return static_cast<long>(len);
  }
  long long count = 0;
};

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};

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

long long textsize() {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
  // A new open file description: its offset is its own.
  int fd = open("/proc/self/fd/0", O_RDONLY | O_CLOEXEC);
  if (at < 0 || fd < 0 || lseek(fd, at, SEEK_SET) != at) {
    if (fd >= 0)
      close(fd);
    return -1;
  }
  std::unique_ptr<FILE, FileCloser> in(fdopen(fd, "rb"));
  if (!in) {
    close(fd);
    return -1;
  }
  Counter counter;
  SockStream sink(-1);
  sink.transport = &counter;
  auto scratch = std::make_unique<MessageCopy>();
  if (sendtext(in.get(), &sink, "\r\n", *scratch) < 0)
    return -1;
  return counter.count;
}
