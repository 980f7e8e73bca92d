// Test-only: close_range(2) and pidfd_open(2) answer as on a kernel before
// 5.3, or under a system call filter that does not know them, so that the
// callers' fallbacks are seen. Loaded with LD_PRELOAD by the end-to-end tests.
#include <cerrno>
#include <cstdarg>
#include <dlfcn.h>
#include <sys/syscall.h>

extern "C" int close_range(unsigned int, unsigned int, int) {
  errno = ENOSYS;
  return -1;
}

extern "C" long syscall(long number, ...) {
  if (number == SYS_pidfd_open || number == SYS_close_range) {
    errno = ENOSYS;
    return -1;
  }
  using SyscallFn = long (*)(long, ...);
  static SyscallFn real = reinterpret_cast<SyscallFn>(dlsym(RTLD_NEXT, "syscall"));
  va_list ap;
  va_start(ap, number);
  long a[6];
  for (long &x : a)
    x = va_arg(ap, long);
  va_end(ap);
  return real(number, a[0], a[1], a[2], a[3], a[4], a[5]);
}
