// The unit tests' fsync and renameat2, in front of the C library's: a test
// can see what was flushed, have a directory's flush fail, and play a file
// system without RENAME_NOREPLACE (see SyncWatch in testutil.h).
#include <cerrno>
#include <cstdio>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "testutil.h"

namespace {

thread_local SyncWatch *watch = nullptr;

}  // namespace

SyncWatch::SyncWatch() : before(watch) { watch = this; }

SyncWatch::~SyncWatch() { watch = before; }

bool SyncWatch::flushed(const std::string &path) const {
  struct stat st;
  if (stat(path.c_str(), &st) != 0)
    return false;
  for (const auto &f : files)
    if (f.first == st.st_dev && f.second == st.st_ino)
      return true;
  return false;
}

extern "C" int fsync(int fd) {
  static auto real = reinterpret_cast<int (*)(int)>(dlsym(RTLD_NEXT, "fsync"));
  struct stat st;
  if (watch != nullptr && fstat(fd, &st) == 0) {
    watch->files.push_back({st.st_dev, st.st_ino});
    if (watch->faildirs && S_ISDIR(st.st_mode)) {
      errno = EIO;
      return -1;
    }
  }
  return real(fd);
}

extern "C" int renameat2(int fromdir, const char *from, int todir, const char *to, unsigned int flags) noexcept {
  static auto real =
      reinterpret_cast<int (*)(int, const char *, int, const char *, unsigned int)>(dlsym(RTLD_NEXT, "renameat2"));
  if (watch != nullptr && watch->nonoreplace && (flags & RENAME_NOREPLACE) != 0) {
    errno = EINVAL;
    return -1;
  }
  return real(fromdir, from, todir, to, flags);
}
