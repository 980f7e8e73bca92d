#include "queueremove.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ascii.h"
#include "failure.h"
#include "files.h"
#include "queuedirs.h"
#include "spool.h"
#include "spoolremove.h"
#include "texts.h"

namespace {

// A user's spool file removed through the helper (senddrop -r), whose
// group may write the spool; 0, or its exit status with *why its reason.
int removespooled(const std::string &id, std::string *why) {
  const char *argv[] = {kDropHelper, "-r", id.c_str(), nullptr};
  HelperRun ran = runhelper(argv, -1, 2);
  if (ran.error != 0) {
    *why = strerror(ran.error);
    return sysexits::kTempFail;
  }
  if (ran.status == 0)
    return 0;
  std::string &said = ran.said;
  while (!said.empty() && said.back() == '\n')
    said.pop_back();
  *why = removalreason(id, said);
  if (why->empty())
    *why = ran.status == 127 ? formatted(text::kQueueNoHelper, kDropHelper) : shown(said);
  return ran.status > 0 && ran.status != 127 ? ran.status : sysexits::kTempFail;
}

// Removes dir/id, a regular file, once no run delivers it: one that holds
// its lock would write it again. A user's spool file goes through the
// helper, whose group may write there. The exit status and why not.
int removefile(const QueueDir &dir, const std::string &id, const struct stat &st, std::string *why) {
  std::string path = dir.path + "/" + id;
  if (!S_ISREG(st.st_mode)) {
    *why = text::kQueueNotFile;
    return sysexits::kNoInput;
  }
  if (dir.spool && geteuid() != 0) {
    if (st.st_uid != geteuid()) {
      *why = text::kQueueNotYours;
      return sysexits::kNoPerm;
    }
    return removespooled(id, why);
  }
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || !lockedhere(path, fd.get())) {
    *why = fd.get() < 0 ? strerror(errno) : text::kQueueBusy;
    return fd.get() < 0 ? sysexits::kIoErr : sysexits::kTempFail;
  }
  if (unlink(path.c_str()) != 0) {
    *why = strerror(errno);
    return errno == EACCES || errno == EPERM ? sysexits::kNoPerm : sysexits::kIoErr;
  }
  return 0;
}

}  // namespace

int removequeued(const std::vector<std::string> &ids) {
  std::vector<QueueDir> dirs;
  std::string own = queuedir();
  if (!own.empty())
    dirs.push_back({own, false, {}});
  QueueDir spool;
  if (trustedspool(&spool))
    dirs.push_back(spool);
  int status = 0;
  for (const std::string &id : ids) {
    const char *fault = queueidfault(id);
    std::string why = fault != nullptr ? fault : text::kQueueNowhere;
    int s = fault != nullptr ? sysexits::kUsage : sysexits::kNoInput;
    const QueueDir *from = nullptr;
    for (const QueueDir &d : dirs) {
      struct stat st;
      if (fault != nullptr || lstat((d.path + "/" + id).c_str(), &st) != 0)
        continue;
      why.clear();
      from = &d;
      s = removefile(d, id, st, &why);
      break;
    }
    if (s == 0)
      fprintf(stderr, text::kSmRemoved, printable(id).c_str(), from->path.c_str());
    else
      fprintf(stderr, text::kSmNotRemoved, printable(id).c_str(), why.c_str());
    status = s != 0 ? s : status;
  }
  return status;
}
