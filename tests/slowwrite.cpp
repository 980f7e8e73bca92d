// Test-only: a write() that stalls half-way through any write to a file whose
// name ends in ".TMP", so that a test can kill the writer mid-file. Loaded
// with LD_PRELOAD by the end-to-end tests.
#include <cstring>
#include <dlfcn.h>
#include <limits.h>
#include <stdio.h>
#include <unistd.h>

extern "C" ssize_t write(int fd, const void *buf, size_t len) {
  using WriteFn = ssize_t (*)(int, const void *, size_t);
  static WriteFn real = reinterpret_cast<WriteFn>(dlsym(RTLD_NEXT, "write"));
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  if (n > 4 && len > 1 && memcmp(path + n - 4, ".TMP", 4) == 0) {
    ssize_t r = real(fd, buf, len / 2);
    sleep(60);  // long enough for any test to kill us here
    return r;
  }
  return real(fd, buf, len);
}
