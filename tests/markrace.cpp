// Test-only: plays what may come between root's steps on a user's mark in
// the spool's .waiting. At root's first unlinkat() of a name of digits (a
// mark), /etc/markrace says what happens: "kill", root's run is killed as
// soon as the mark is gone; "run COMMAND", COMMAND runs first (her run
// that queues a message meanwhile). Loaded with LD_PRELOAD by the
// end-to-end tests into root's run alone.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

bool amark(const char *name) { return name[0] != '\0' && strspn(name, "0123456789") == strlen(name); }

std::string told() {
  std::string what;
  if (FILE *f = fopen("/etc/markrace", "re")) {
    char buf[4096];
    size_t n = fread(buf, 1, sizeof buf, f);
    what.assign(buf, n);
    fclose(f);
  }
  while (!what.empty() && what.back() == '\n')
    what.pop_back();
  return what;
}

}  // namespace

extern "C" int unlinkat(int dir, const char *name, int flags) {
  using UnlinkatFn = int (*)(int, const char *, int);
  static UnlinkatFn real = reinterpret_cast<UnlinkatFn>(dlsym(RTLD_NEXT, "unlinkat"));
  static bool played = false;
  if (played || getuid() != 0 || !amark(name))
    return real(dir, name, flags);
  played = true;
  std::string what = told();
  if (what.compare(0, 4, "run ") == 0) {
    unsetenv("LD_PRELOAD");
    [[maybe_unused]] int rc = system(what.c_str() + 4);
  }
  int r = real(dir, name, flags);
  if (what == "kill")
    raise(SIGKILL);
  return r;
}
