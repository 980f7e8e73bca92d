#include "waiting.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "senddrop.h"
#include "texts.h"

namespace {

// Why the directory at (at, name) may not take markers: "" when it may.
std::string untrusted(int at, const char *name, UniqueFd *dir) {
  dir->reset(openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir->get() < 0 || fstat(dir->get(), &st) != 0)
    return errno == ELOOP || errno == ENOTDIR ? text::kDropNotDirectory : strerror(errno);
  if (st.st_uid != 0)
    return formatted(text::kDropNotRoots, static_cast<unsigned>(st.st_uid));
  if (st.st_gid != getegid())
    return formatted(text::kDropGroup, static_cast<unsigned>(st.st_gid), static_cast<unsigned>(getegid()));
  if ((st.st_mode & S_IWOTH) != 0)
    return formatted(text::kDropWritable, static_cast<unsigned>(st.st_mode & 07777));
  return "";
}

int said(int err, int status, const std::string &line) {
  writeall(err, line.data(), line.size());
  return status;
}

}  // namespace

int dropwaiting(int err, const std::string &spool) {
  std::string where = spool + "/" + kWaitingDir;
  if (getuid() == 0)
    return said(err, kDropRefusedStatus, formatted(text::kDropRefused, text::kDropWaitingRoot));
  UniqueFd top, dir;
  std::string why = untrusted(AT_FDCWD, spool.c_str(), &top);
  if (why.empty())
    why = untrusted(top.get(), kWaitingDir, &dir);
  if (!why.empty())
    return said(err, kDropConfig, formatted(text::kDropWaitingUnusable, where.c_str(), why.c_str()));
  std::string name = std::to_string(getuid());
  UniqueFd fd(openat(dir.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (fd.get() >= 0) {
    if (fchmod(fd.get(), 0640) != 0 || fsync(dir.get()) != 0)
      return said(err, kDropTryLater, formatted(text::kDropCannotMark, where.c_str(), strerror(errno)));
    return 0;
  }
  if (errno != EEXIST)
    return said(err, kDropTryLater, formatted(text::kDropCannotMark, where.c_str(), strerror(errno)));
  struct stat st;
  if (fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) &&
      st.st_uid == getuid())
    return 0;  // marked already
  // Root's next run removes it.
  return said(err, kDropTryLater, formatted(text::kDropCannotMark, where.c_str(), text::kDropMarkInTheWay));
}
