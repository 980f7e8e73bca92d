// Test-only: plays a spool file's owner, who may open a file of theirs as
// soon as it is theirs. When root's run gives a new spool file (a name
// beginning with '.') to its owner, the owner opens it and takes a shared
// lock; a lock of the run's that would then wait for the owner is said on
// standard error, and the owner lets go. With OWNERLOCK_GROW, the owner
// instead appends that text to the file being rewritten (the name without
// its '.' and ".new"); with OWNERLOCK_EXTEND, see extend(). Loaded with
// LD_PRELOAD by the end-to-end tests.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
int owners = -1;  // the owner's descriptor, while they hold the lock
}

extern "C" int fchown(int fd, uid_t uid, gid_t gid) {
  using FchownFn = int (*)(int, uid_t, gid_t);
  static FchownFn real = reinterpret_cast<FchownFn>(dlsym(RTLD_NEXT, "fchown"));
  int r = real(fd, uid, gid);
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  const char spool[] = "/var/spool/send/.";
  if (r != 0 || uid == 0 || n <= 0 || owners >= 0)
    return r;
  path[n] = '\0';
  if (strncmp(path, spool, sizeof spool - 1) != 0)
    return r;
  int error = errno;
  setfsuid(uid);
  setfsgid(gid);
  if (const char *grow = getenv("OWNERLOCK_GROW")) {
    std::string old = std::string(spool, sizeof spool - 2) + (path + sizeof spool - 1);
    old.resize(old.size() - 4);
    int was = open(old.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (was >= 0 && write(was, grow, strlen(grow)) == static_cast<ssize_t>(strlen(grow)))
      fputs("ownerlock: grown\n", stderr);
    if (was >= 0)
      close(was);
    setfsuid(0);
    setfsgid(0);
    errno = error;
    return r;
  }
  int theirs = open(path, O_RDONLY | O_CLOEXEC);
  setfsuid(0);
  setfsgid(0);
  if (theirs >= 0 && flock(theirs, LOCK_SH | LOCK_NB) == 0)
    owners = theirs;
  else if (theirs >= 0)
    close(theirs);
  errno = error;
  return r;
}

// With OWNERLOCK_EXTEND=N, the owner of a spool file that the run has just
// checked and locked makes it N bytes longer, sparse, once.
void extend(int fd) {
  static bool done = false;
  const char *by = getenv("OWNERLOCK_EXTEND");
  char link[64], path[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, path, sizeof path - 1);
  const char spool[] = "/var/spool/send/";
  struct stat st;
  if (by == nullptr || done || n <= 0 || fstat(fd, &st) != 0 || st.st_uid == 0)
    return;
  path[n] = '\0';
  if (strncmp(path, spool, sizeof spool - 1) != 0 || path[sizeof spool - 1] == '.')
    return;
  done = true;
  int error = errno;
  setfsuid(st.st_uid);
  int theirs = open(path, O_WRONLY | O_CLOEXEC);
  setfsuid(0);
  if (theirs >= 0 && ftruncate(theirs, st.st_size + atoll(by)) == 0)
    fputs("ownerlock: extended\n", stderr);
  if (theirs >= 0)
    close(theirs);
  errno = error;
}

extern "C" int flock(int fd, int operation) {
  using FlockFn = int (*)(int, int);
  static FlockFn real = reinterpret_cast<FlockFn>(dlsym(RTLD_NEXT, "flock"));
  if (operation == (LOCK_EX | LOCK_NB)) {
    int r = real(fd, operation);
    if (r == 0)
      extend(fd);
    return r;
  }
  if (owners >= 0 && (operation & LOCK_NB) == 0 && real(fd, operation | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    fputs("ownerlock: the run waits for the file's owner\n", stderr);
    close(owners);
    owners = -1;
  }
  return real(fd, operation);
}
