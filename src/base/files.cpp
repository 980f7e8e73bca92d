#include "files.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

void UniqueFd::reset(int fd) {
  if (fd_ >= 0)
    close(fd_);
  fd_ = fd;
}

ssize_t readsome(int fd, char *buf, size_t n) {
  ssize_t got;
  while ((got = read(fd, buf, n)) < 0 && errno == EINTR) {
  }
  return got;
}

ssize_t preadsome(int fd, char *buf, size_t n, off_t at) {
  ssize_t got;
  while ((got = pread(fd, buf, n, at)) < 0 && errno == EINTR) {
  }
  return got;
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

int renamenew(int fromdir, const char *from, int todir, const char *to) {
  if (renameat2(fromdir, from, todir, to, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL)
    return -1;
  // A file system without RENAME_NOREPLACE: a link refuses a name taken.
  if (linkat(fromdir, from, todir, to, 0) != 0)
    return -1;
  if (unlinkat(fromdir, from, 0) == 0)
    return 0;
  int err = errno;  // two names would be a file in two states at once
  unlinkat(todir, to, 0);
  errno = err;
  return -1;
}

int placefile(int dir, int fd, const char *tmp, const char *name, Placing placing) {
  if (fsync(fd) != 0)
    return -1;
  int placed = placing == Placing::kNew ? renamenew(dir, tmp, dir, name) : renameat(dir, tmp, dir, name);
  if (placed != 0)
    return -1;
  // A directory held as a path alone, one its user may write in but not
  // read (a drop box), cannot be flushed: the name stands as it is.
  int flags = fcntl(dir, F_GETFL);
  if ((flags >= 0 && (flags & O_PATH) != 0) || fsync(dir) == 0)
    return 0;
  int err = errno;
  if (placing == Placing::kNew)
    unlinkat(dir, name, 0);
  errno = err;
  return -1;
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

File preadstream(int fd, off_t at, off_t end) {
  struct At {
    int fd;
    off_t at, end;
  };
  // malloc's, as the C library that closes the stream frees it.
  auto *a = static_cast<At *>(malloc(sizeof(At)));
  if (a == nullptr)
    return nullptr;
  *a = At{fd, at, end};
  cookie_io_functions_t io{};
  io.read = [](void *cookie, char *buf, size_t n) -> ssize_t {
    At *a = static_cast<At *>(cookie);
    if (a->end >= 0)
      n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(n), std::max<off_t>(a->end - a->at, 0)));
    ssize_t got = n == 0 ? 0 : pread(a->fd, buf, n, a->at);
    if (got > 0)
      a->at += got;
    return got;
  };
  io.close = [](void *cookie) -> int {
    free(cookie);
    return 0;
  };
  File in(fopencookie(a, "r", io));
  if (!in)
    free(a);
  return in;
}

void closeabove2() {
  if (close_range(3, ~0U, 0) == 0)
    return;
  struct rlimit rl;
  int most = getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur < 65536
                 ? static_cast<int>(rl.rlim_cur)
                 : 65536;
  for (int fd = 3; fd < most; ++fd)
    close(fd);
}
