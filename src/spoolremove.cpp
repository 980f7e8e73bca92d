#include "spoolremove.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "failure.h"
#include "files.h"
#include "spool.h"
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

int removespooled(const std::string &id, std::string *why) {
  int errs[2];
  if (pipe2(errs, O_CLOEXEC) != 0) {
    *why = strerror(errno);
    return sysexits::kTempFail;
  }
  UniqueFd read(errs[0]), write(errs[1]);
  // Built before fork: the child only makes async-signal-safe calls.
  const char *argv[] = {kDropHelper, "-r", id.c_str(), nullptr};
  const char *env[] = {nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    *why = strerror(errno);
    return sysexits::kTempFail;
  }
  if (pid == 0) {
    if (dup2(write.get(), 2) < 0)
      _exit(126);
    close_range(3, ~0U, 0);
    execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(env));
    _exit(127);
  }
  write.reset();
  std::string said;
  readupto(read.get(), 4096, &said);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      *why = strerror(errno);
      return sysexits::kTempFail;
    }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0)
    return 0;
  // Its line without the helper's own words around the reason.
  std::string lead = formatted(text::kDropNotRemoved, shown(id).c_str(), "");
  lead.pop_back();
  while (!said.empty() && said.back() == '\n')
    said.pop_back();
  *why = said.compare(0, lead.size(), lead) == 0 ? said.substr(lead.size())
         : WIFEXITED(status) && WEXITSTATUS(status) == 127 ? formatted(text::kQueueNoHelper, kDropHelper)
                                                            : shown(said);
  return WIFEXITED(status) && WEXITSTATUS(status) != 127 ? WEXITSTATUS(status) : sysexits::kTempFail;
}
