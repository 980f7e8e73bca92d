#include "files.h"

#include <cerrno>
#include <unistd.h>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
}

int writeall(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t r = write(fd, data, len);
    if (r < 0 && errno == EINTR)
      continue;
    if (r <= 0)
      return -1;
    data += r;
    len -= static_cast<size_t>(r);
  }
  return 0;
}

int readupto(int fd, size_t max, std::string *out) {
  char buf[65536];
  for (;;) {
    size_t want = max - out->size() + 1 < sizeof buf ? max - out->size() + 1 : sizeof buf;
    ssize_t n = read(fd, buf, want);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return -1;
    if (n == 0)
      return 1;
    out->append(buf, static_cast<size_t>(n));
    if (out->size() > max)
      return 0;
  }
}
