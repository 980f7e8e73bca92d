// Test-only: plays what may come between root's steps on a user's mark in
// the spool's .waiting. At root's first renameat() or unlinkat() of a name
// of digits (a mark taken away), each line of /etc/markrace says what happens: "run
// COMMAND", COMMAND runs first (her run that queues a message meanwhile);
// "kill", root's run is killed as soon as the mark is gone. Loaded with
// LD_PRELOAD by the end-to-end tests into root's run alone.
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

// Before root first takes a mark away: runs what the file says; whether
// root is to be killed once it is gone.
bool play(const char *name) {
  static bool played = false;
  if (played || getuid() != 0 || !amark(name))
    return false;
  played = true;
  bool kill = false;
  if (FILE *f = fopen("/etc/markrace", "re")) {
    char line[4096];
    while (fgets(line, sizeof line, f) != nullptr) {
      line[strcspn(line, "\n")] = '\0';
      kill = kill || strcmp(line, "kill") == 0;
      if (strncmp(line, "run ", 4) == 0) {
        unsetenv("LD_PRELOAD");
        [[maybe_unused]] int rc = system(line + 4);
      }
    }
    fclose(f);
  }
  return kill;
}

}  // namespace

extern "C" int renameat(int from, const char *name, int to, const char *newname) {
  using RenameatFn = int (*)(int, const char *, int, const char *);
  static RenameatFn real = reinterpret_cast<RenameatFn>(dlsym(RTLD_NEXT, "renameat"));
  bool kill = play(name);
  int r = real(from, name, to, newname);
  if (kill)
    raise(SIGKILL);
  return r;
}

extern "C" int unlinkat(int dir, const char *name, int flags) {
  using UnlinkatFn = int (*)(int, const char *, int);
  static UnlinkatFn real = reinterpret_cast<UnlinkatFn>(dlsym(RTLD_NEXT, "unlinkat"));
  bool kill = play(name);
  int r = real(dir, name, flags);
  if (kill)
    raise(SIGKILL);
  return r;
}

