#include "queuedirs.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "ascii.h"
#include "paths.h"
#include "senddrop.h"
#include "spool.h"

std::string queuetime(long long t) {
  char out[64];
  time_t at = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&at, &tm);
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

bool trustedspool(QueueDir *d) {
  d->path = kSpoolDir;
  d->spool = true;
  return lstat(kSpoolDir, &d->st) == 0 && S_ISDIR(d->st.st_mode) && d->st.st_uid == 0 &&
         (d->st.st_mode & S_IWOTH) == 0;
}

std::vector<QueueDir> queuedirs() {
  std::vector<QueueDir> dirs;
  std::string own = queuedir();
  if (!own.empty())
    dirs.push_back({own, false, {}});
  QueueDir spool;
  if (geteuid() == 0 && trustedspool(&spool)) {
    static bool swept = false;  // once a run, however often the queues are read
    if (!swept)
      sweepparts(spool.path, time(nullptr));
    swept = true;
    dirs.push_back(spool);
  }
  return dirs;
}

PartFiles partfiles(const std::string &dir, long long now, bool remove) {
  PartFiles parts;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d)
    return parts;
  while (const dirent *e = readdir(d.get())) {
    std::string name = e->d_name;
    if (name.size() < 6 || name[0] != '.' || name.compare(name.size() - 4, 4, ".new") != 0)
      continue;
    std::string path = dir + "/" + name;
    // Not held up by a lease of its owner's, nor led anywhere by a link.
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (geteuid() != 0 && st.st_uid != geteuid()))
      continue;
    // A writer still at it holds its lock; one gone left it free. A time
    // far ahead, its owner's or a wrong clock's, would never age.
    long long age = now - static_cast<long long>(st.st_mtime);
    if (remove && (age > kPartAge || age < -kClockAhead) && lockedhere(path, fd.get()) && unlink(path.c_str()) == 0)
      continue;
    ++parts.count;
    // Saturated: vast sparse files of a user's must not wrap it round.
    long long size = static_cast<long long>(st.st_size);
    parts.bytes = size > LLONG_MAX - parts.bytes ? LLONG_MAX : parts.bytes + size;
  }
  return parts;
}

void sweepparts(const std::string &dir, long long now) { partfiles(dir, now, true); }

bool lockedhere(const std::string &path, int fd) {
  struct stat a, b;
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

void setaside(const std::string &path, const std::string &why) {
  static std::set<std::string> said;
  if (said.insert(path).second)
    fprintf(stderr, text::kSmQueueUnreadable, printable(path).c_str(), printable(why).c_str());
}

namespace {

// Whether a file of the user's own queue may be delivered: the user's, and
// no one else's to change, in a directory no one else may put names in.
// "" when it may, else why not.
std::string ownfault(const QueueDir &qd, const struct stat &st) {
  struct stat dir;
  uid_t me = geteuid();
  if (!S_ISREG(st.st_mode))
    return text::kQueueNotRegular;
  if (st.st_uid != me)
    return formatted(text::kQueueNotOwn, static_cast<unsigned>(st.st_uid), static_cast<unsigned>(me));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return formatted(text::kDropWritable, static_cast<unsigned>(st.st_mode & 07777));
  if (stat(qd.path.c_str(), &dir) != 0 || dir.st_uid != me || (dir.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return text::kQueueDirShared;
  return "";
}

}  // namespace

void clockbound(QueuedMessage *m, long long now) {
  if (m->next > now + kClockAhead)
    m->next = now;
  if (m->created > now + kClockAhead)
    m->created = now;
}

int readentry(const QueueDir &qd, const std::string &name, QueuedMessage *m, UniqueFd *fd, std::string *why) {
  std::string path = qd.path + "/" + name;
  if (readqueued(path, m, fd, why) != 0)
    return -1;
  struct stat st;
  if (fstat(fd->get(), &st) != 0) {
    *why = strerror(errno);
    return -1;
  }
  clockbound(m, time(nullptr));
  *why = qd.spool ? spoolfault(st, qd.st, *m) : ownfault(qd, st);
  // Its owner may have let it grow since the helper wrote it. Its text is
  // measured: the header root's tries rewrite grows, and a file the helper
  // took must stay deliverable.
  unsigned long long limit = 0;
  std::string unused;
  if (qd.spool && why->empty() && spoollimit(kSpoolLimitFile, &limit, &unused) == 0 &&
      static_cast<unsigned long long>(st.st_size - m->textat) > limit)
    *why = formatted(text::kSmSpoolTooLarge, limit);
  if (qd.spool)
    m->config = kSystemConfig;
  if (why->empty())
    return 0;
  errno = EPERM;
  return -1;
}

void listqueue(FILE *listing) {
  std::vector<QueueDir> dirs;
  std::string own = queuedir();
  struct stat st;
  // No queue yet, no lines: one is made only when something waits.
  if (!own.empty() && stat(own.c_str(), &st) == 0)
    dirs.push_back({own, false, {}});
  QueueDir spool;
  if (trustedspool(&spool))
    dirs.push_back(spool);
  long long now = time(nullptr);
  for (const QueueDir &qd : dirs) {
    std::vector<std::string> names;
    if (queuednames(qd.path, &names) != 0) {
      fprintf(stderr, text::kSmQueueUnreadable, printable(qd.path).c_str(), strerror(errno));
      continue;
    }
    size_t count = 0;
    for (const std::string &n : names) {
      QueuedMessage m;
      UniqueFd fd;
      std::string why;
      // In the spool, a user sees their own files alone: the others' do not open.
      if (qd.spool && geteuid() != 0 &&
          (lstat((qd.path + "/" + n).c_str(), &st) != 0 || st.st_uid != geteuid()))
        continue;
      if (readentry(qd, n, &m, &fd, &why) != 0) {
        if (errno != ENOENT)
          fprintf(stderr, text::kSmQueueUnreadable, printable(qd.path + "/" + n).c_str(), printable(why).c_str());
        continue;
      }
      // Shown as text: a spool file's owner wrote its values, and root reads them on a terminal.
      std::string to;
      for (const std::string &r : m.recipients)
        to += (to.empty() ? "<" : ", <") + printable(queuedaddress(r)) + ">";
      std::string sender = m.sendergiven ? printable(m.sender) : "uid " + std::to_string(m.uid);
      fprintf(listing, text::kSmQueueListed, printable(m.id).c_str(), now - m.created,
              static_cast<long long>(m.size - m.textat), sender.c_str(), to.c_str(), m.tries,
              m.next <= now ? "now" : queuetime(m.next).c_str(), printable(m.reason).c_str());
      ++count;
    }
    fprintf(listing, text::kSmQueueCount, count, printable(qd.path).c_str());
    PartFiles parts = partfiles(qd.path, now, false);
    if (parts.count > 0)
      fprintf(listing, text::kSmQueueParts, parts.count, parts.bytes, printable(qd.path).c_str());
  }
}

std::set<std::string> &queuedbythisrun() {
  static std::set<std::string> ids;
  return ids;
}
