// Test-only: close_range(2) as a kernel before 5.9 or a system call filter
// that does not know it answers, so that the callers' fallbacks are seen.
// Loaded with LD_PRELOAD by the end-to-end tests.
#include <cerrno>

extern "C" int close_range(unsigned int, unsigned int, int) {
  errno = ENOSYS;
  return -1;
}
