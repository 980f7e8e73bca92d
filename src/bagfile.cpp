#include "bagfile.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kPathSize = 256;
constexpr int kMaxFailedCreates = 100;
constexpr long kMaxTakenNames = 1L << 20;

// The first number tried: the time's low 24 bits and the clock's low 8.
uint32_t clocknumber() {
  clock_t c = clock();
  time_t t = time(nullptr);
  // (T * 256 + c rem 256) mod 2^32; unsigned arithmetic wraps as needed.
  return static_cast<uint32_t>(t) * 256u + static_cast<uint32_t>(static_cast<int32_t>(c % 256));
}

// dir/NUMBER.ext into path; false when it does not fit.
bool makename(const char *dir, const char *ext, uint32_t number, char *path) {
  static const char kCurrentDir[] = {'.', kPathSeparator, '\0'};
  if (dir == nullptr || *dir == '\0')
    dir = kCurrentDir;
  size_t dirlen = trimmeddirlength(dir);
  // directory, separator, eight digits, extension, NUL
  if (dirlen + 1 + 8 + strlen(ext) + 1 > kPathSize) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(path, dir, dirlen);
  snprintf(path + dirlen, kPathSize - dirlen, "%c%lx%s", kPathSeparator, static_cast<unsigned long>(number), ext);
  return true;
}

void makedir(const char *dir) {
  char path[kPathSize];
  if (dir == nullptr || *dir == '\0')
    return;
  size_t dirlen = trimmeddirlength(dir);
  if (dirlen >= sizeof path)
    return;
  memcpy(path, dir, dirlen);
  path[dirlen] = '\0';
  mkdir(path, 0700);
}

// Creates a new file with a unique name; its descriptor, or -1. A name that
// exists, a symlink included, is never opened, followed or emptied: the next
// number is taken instead, so taken names cost one call each.
int openunique(const char *dir, const char *ext, char *path, uint32_t *taken_number = nullptr) {
  makedir(dir);
  uint32_t number = clocknumber();
  int failures = 0;
  for (long taken = 0; taken < kMaxTakenNames; ++number) {
    if (!makename(dir, ext, number, path))
      return -1;
    // The owner's alone: a notice carries a copy of the mail.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (taken_number != nullptr)
        *taken_number = number;
      return fd;
    }
    if (errno == EEXIST) {
      ++taken;
      continue;
    }
    if (++failures >= kMaxFailedCreates)
      return -1;
  }
  errno = EEXIST;
  return -1;
}

int writeall(int fd, const char *data, size_t len) {
  while (len > 0) {
    ssize_t r = write(fd, data, len);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      return -1;
    }
    data += r;
    len -= static_cast<size_t>(r);
  }
  return 0;
}

// Gives the complete temporary file its .BAG name, never replacing a file:
// its own number, or the next free one.
int publish(const char *dir, const char *tmppath, uint32_t number) {
  char path[kPathSize];
  for (long taken = 0; taken < kMaxTakenNames; ++number, ++taken) {
    if (!makename(dir, ".BAG", number, path))
      return -1;
    if (link(tmppath, path) == 0) {
      unlink(tmppath);  // the bag is complete either way
      return 0;
    }
    if (errno == EEXIST)
      continue;
    // A file system without hard links: an exclusive rename does the same.
    if (renameat2(AT_FDCWD, tmppath, AT_FDCWD, path, RENAME_NOREPLACE) == 0)
      return 0;
    if (errno != EEXIST)
      return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

size_t trimmeddirlength(const char *dir) {
  size_t len = strlen(dir);
  if (len > 2 && dir[len - 1] == kPathSeparator)
    --len;
  return len;
}

int storebag(const char *dir, const char *data, size_t len) {
  char tmppath[kPathSize];
  uint32_t number;
  int fd = openunique(dir, ".TMP", tmppath, &number);
  if (fd < 0)
    return -1;
  bool ok = writeall(fd, data, len) == 0 && fsync(fd) == 0;
  int err = errno;
  if (close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  if (ok && publish(dir, tmppath, number) == 0)
    return 0;
  if (ok)
    err = errno;
  unlink(tmppath);  // a bag file whose count is wrong is worse than none
  errno = err;
  return -2;
}

int lower(int c) {
  int byte = c & 0xff;
  if (byte >= 'A' && byte <= 'Z')
    byte += 32;
  return static_cast<signed char>(byte);
}
