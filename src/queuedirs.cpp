#include "queuedirs.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sys/file.h>
#include <unistd.h>

#include "ascii.h"
#include "paths.h"
#include "sendmailfiles.h"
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

std::string queuedir() {
  const char *q = getenv("QUEUE");
  if (q != nullptr && *q != '\0')
    return q;
  std::string state = xdgdir("XDG_STATE_HOME", ".local/state");
  return state.empty() ? "" : state + "/send/queue";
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
  if (geteuid() == 0 && trustedspool(&spool))
    dirs.push_back(spool);
  return dirs;
}

bool lockedhere(const std::string &path, int fd) {
  struct stat a, b;
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

void setaside(const std::string &path, const std::string &why) {
  static std::set<std::string> said;
  if (said.insert(path).second)
    fprintf(stderr, text::kSmQueueUnreadable, path.c_str(), why.c_str());
}

int readentry(const QueueDir &qd, const std::string &name, QueuedMessage *m, UniqueFd *fd, std::string *why) {
  std::string path = qd.path + "/" + name;
  if (readqueued(path, m, fd) != 0) {
    *why = strerror(errno);
    return -1;
  }
  if (!qd.spool)
    return 0;
  struct stat st;
  *why = fstat(fd->get(), &st) != 0 ? strerror(errno) : spoolfault(st, qd.st, *m);
  // Its owner may have let it grow since the helper wrote it.
  unsigned long long limit = 0;
  std::string unused;
  if (why->empty() && spoollimit(kSpoolLimitFile, &limit, &unused) == 0 &&
      static_cast<unsigned long long>(st.st_size) > limit)
    *why = formatted(text::kSmSpoolTooLarge, limit);
  m->config = kSystemConfig;
  return why->empty() ? 0 : -1;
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
      fprintf(stderr, text::kSmQueueUnreadable, qd.path.c_str(), strerror(errno));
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
        fprintf(stderr, text::kSmQueueUnreadable, (qd.path + "/" + n).c_str(), why.c_str());
        continue;
      }
      // Shown as text: a spool file's owner wrote its values, and root reads them on a terminal.
      std::string to;
      for (const std::string &r : m.recipients)
        to += (to.empty() ? "<" : ", <") + printable(queuedaddress(r)) + ">";
      std::string sender = m.sendergiven ? printable(m.sender) : "uid " + std::to_string(m.uid);
      fprintf(listing, text::kSmQueueListed, m.id.c_str(), now - m.created,
              static_cast<long long>(m.size - m.textat), sender.c_str(), to.c_str(), m.tries,
              m.next <= now ? "now" : queuetime(m.next).c_str(), printable(m.reason).c_str());
      ++count;
    }
    fprintf(listing, text::kSmQueueCount, count, qd.path.c_str());
  }
}
