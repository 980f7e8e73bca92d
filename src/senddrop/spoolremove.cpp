#include "spoolremove.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "senddrop.h"
#include "sysexits.h"
#include "texts.h"

namespace {

// id as a line may show it: the helper has no terminal's escapes to pass.
std::string shown(std::string id) {
  for (char &c : id)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  return id;
}

// The exit status, after its line to err.
int notremoved(int err, const std::string &id, int status, const std::string &why) {
  dprintf(err, text::kDropNotRemoved, shown(id).c_str(), why.c_str());
  return status;
}

// The spool as the helper trusts it: root's, of the helper's group, and
// writable by no one else.
bool trusted(int dir) {
  struct stat st;
  return fstat(dir, &st) == 0 && st.st_uid == 0 && st.st_gid == getegid() && (st.st_mode & S_IWOTH) == 0;
}

}  // namespace

const char *queueidfault(const std::string &id) {
  if (id.empty() || id[0] == '.' || id.find('/') != std::string::npos || id.size() > 255)
    return text::kQueueNoId;
  for (char c : id)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return text::kQueueNoId;
  return nullptr;
}

int spoolremove(int err, const std::string &spool, const std::string &id) {
  if (const char *fault = queueidfault(id))
    return notremoved(err, id, sysexits::kUsage, fault);
  UniqueFd dir(open(spool.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (dir.get() < 0 || !trusted(dir.get()))
    return notremoved(err, id, sysexits::kConfig, formatted(text::kQueueUntrusted, spool.c_str()));
  struct stat st;
  if (fstatat(dir.get(), id.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return notremoved(err, id, errno == ENOENT ? sysexits::kNoInput : sysexits::kIoErr,
                      errno == ENOENT ? text::kQueueNowhere : strerror(errno));
  if (!S_ISREG(st.st_mode))
    return notremoved(err, id, sysexits::kNoInput, text::kQueueNotFile);
  if (st.st_uid != getuid())
    return notremoved(err, id, sysexits::kNoPerm, text::kQueueNotYours);
  UniqueFd fd(openat(dir.get(), id.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (fd.get() < 0 || fstat(fd.get(), &now) != 0 || now.st_ino != st.st_ino || now.st_dev != st.st_dev)
    return notremoved(err, id, sysexits::kTempFail, text::kQueueBusy);
  // A run that holds it would write it again.
  if (flock(fd.get(), LOCK_EX | LOCK_NB) != 0)
    return notremoved(err, id, sysexits::kTempFail, text::kQueueBusy);
  if (unlinkat(dir.get(), id.c_str(), 0) != 0)
    return notremoved(err, id, errno == EPERM || errno == EACCES ? sysexits::kNoPerm : sysexits::kIoErr,
                      strerror(errno));
  return 0;
}

std::string removalreason(const std::string &id, const std::string &said) {
  std::string lead = formatted(text::kDropNotRemoved, shown(id).c_str(), "");
  lead.pop_back();  // the line break
  return said.compare(0, lead.size(), lead) == 0 ? said.substr(lead.size()) : "";
}
