// Test-only: plays another run of sendbags between this one's open and its
// lock. Before the process's first flock(), the file LOCKRACE_PATH is
// removed (the other run delivered it) or, with LOCKRACE_WITH, that file is
// renamed over it (a new bag took the name). Loaded with LD_PRELOAD by the
// end-to-end tests.
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <sys/file.h>
#include <unistd.h>

extern "C" int flock(int fd, int operation) {
  using FlockFn = int (*)(int, int);
  static FlockFn real = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  static bool raced = false;
  const char *path = getenv("LOCKRACE_PATH");
  if (!raced && path != nullptr) {
    raced = true;
    const char *with = getenv("LOCKRACE_WITH");
    if (with != nullptr)
      rename(with, path);
    else
      unlink(path);
  }
  return real(fd, operation);
}
