#include "senddrop.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <memory>
#include <sys/file.h>
#include <algorithm>
#include <fcntl.h>
#include <functional>
#include <new>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "queuefile.h"
#include "texts.h"

namespace {

constexpr size_t kValueMax = 4096;
constexpr size_t kRecipientsMax = 10000;
constexpr size_t kEnvelopeMax = 4u << 20;  // its lines and the empty line
constexpr unsigned long long kLimitMax = 1ull << 62;

// A step's outcome: 0, or the exit status and the line that says why.
struct Drop {
  int status = 0;
  std::string line;
};

Drop droprefusal(const std::string &why) { return {kDropRefusedStatus, formatted(text::kDropRefused, why.c_str())}; }

// A disk that is full or failing may do better later; anything else will not.
Drop cannotstore(const std::string &spool, int error) {
  bool later = error == ENOSPC || error == EDQUOT || error == EIO;
  return {later ? kDropTryLater : kDropCannotCreate, formatted(text::kDropCannotStore, spool.c_str(), strerror(error))};
}

Drop cannotread(int error) {
  return {error == EIO ? kDropTryLater : kDropRefusedStatus, formatted(text::kDropCannotRead, strerror(error))};
}

// The spool, opened as the directory it is, and only when no one but root
// and the spool's group can put names in it.
Drop openspool(const std::string &path, UniqueFd *dir) {
  dir->reset(open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  std::string why;
  if (dir->get() < 0 || fstat(dir->get(), &st) != 0)
    why = errno == ELOOP || errno == ENOTDIR ? text::kDropNotDirectory : strerror(errno);
  else if (st.st_uid != 0)
    why = formatted(text::kDropNotRoots, static_cast<unsigned>(st.st_uid));
  else if (st.st_gid != getegid())
    why = formatted(text::kDropGroup, static_cast<unsigned>(st.st_gid), static_cast<unsigned>(getegid()));
  else if ((st.st_mode & S_IWOTH) != 0)
    why = formatted(text::kDropWritable, static_cast<unsigned>(st.st_mode & 07777));
  if (why.empty())
    return Drop();
  return {kDropConfig, formatted(text::kDropSpoolUnusable, path.c_str(), why.c_str())};
}

// Digits and at most a line end.
bool decimal(std::string v, unsigned long long *out) {
  if (!v.empty() && v.back() == '\n')
    v.pop_back();
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos)
    return false;
  *out = std::stoull(v);
  return *out <= kLimitMax;
}

// The limit file's text: the largest file first, then at most one line of
// each per-user bound, "user-files N" and "user-bytes N". "" when it is
// well made, else why not.
std::string limitlines(const std::string &text, SpoolLimits *limits) {
  size_t nl = text.find('\n');
  if (!decimal(text.substr(0, nl), &limits->file))
    return text::kDropNotNumber;
  std::set<std::string> seen;
  size_t n = 1;
  for (size_t i = nl == std::string::npos ? text.size() : nl + 1; i < text.size(); i = nl + 1) {
    nl = text.find('\n', i);
    std::string line = text.substr(i, nl == std::string::npos ? std::string::npos : nl - i);
    size_t sp = line.find(' ');
    std::string name = line.substr(0, sp);
    unsigned long long *to = name == "user-files"   ? &limits->userfiles
                             : name == "user-bytes" ? &limits->userbytes
                                                    : nullptr;
    ++n;
    unsigned long long second = 0;
    if (to == nullptr && decimal(line, &second))
      return text::kDropNotNumber;
    if (to == nullptr || sp == std::string::npos || !decimal(line.substr(sp + 1), to) || !seen.insert(name).second)
      return formatted(text::kDropLimitLine, n);
    if (nl == std::string::npos)
      break;
  }
  return "";
}

// Root's limits, from a file only root can have written; the defaults when
// there is none.
Drop readlimit(const std::string &path, SpoolLimits *limits) {
  *limits = SpoolLimits();
  // Not blocked by a FIFO: it is refused below, as everything but a file is.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT)
    return Drop();
  struct stat st;
  std::string why, text;
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0)
    why = errno == ELOOP ? text::kDropNotFile : strerror(errno);
  else if (!S_ISREG(st.st_mode))
    why = text::kDropNotFile;
  else if (st.st_uid != 0)
    why = formatted(text::kDropNotRoots, static_cast<unsigned>(st.st_uid));
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    why = formatted(text::kDropWritable, static_cast<unsigned>(st.st_mode & 07777));
  else if (readupto(fd.get(), 4096, &text) != 1)
    why = text::kDropNotNumber;
  else
    why = limitlines(text, limits);
  if (why.empty())
    return Drop();
  return {kDropConfig, formatted(text::kDropLimitUnusable, path.c_str(), why.c_str())};
}

// The envelope's lines, each with its line end, into *head, and what was
// read past its empty line, the message's start, into *start.
Drop readenvelope(int in, std::string *head, std::string *start) {
  std::string buf;
  char chunk[65536];
  size_t end = std::string::npos, from = 0;
  while (end == std::string::npos) {
    if (buf.compare(0, 1, "\n") == 0) {
      end = 0;  // no lines at all
      break;
    }
    size_t at = buf.find("\n\n", from > 0 ? from - 1 : 0);
    if (at != std::string::npos) {
      end = at + 1;
      break;
    }
    if (buf.size() > kEnvelopeMax)
      return droprefusal(formatted(text::kDropEnvelopeTooBig, kEnvelopeMax));
    ssize_t n = readsome(in, chunk, sizeof chunk);
    if (n < 0)
      return cannotread(errno);
    if (n == 0)
      return droprefusal(text::kDropNoEnd);
    from = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (end + 1 > kEnvelopeMax)
    return droprefusal(formatted(text::kDropEnvelopeTooBig, kEnvelopeMax));
  *head = buf.substr(0, end);
  *start = buf.substr(end + 1);
  return Drop();
}

// The field of name a caller may give, by the queue file's table: its
// envelope, never what the spool decides (Uid, Created...) nor what a
// delivery records (Tries, Done...). Root alone may name the sender and
// complete the header (a run of root's that was put off); any other
// caller's are the account's to make. nullptr for one it may not give.
const QueueField *taken(const std::string &name) {
  const QueueField *f = queuefield(name);
  bool caller = f != nullptr && (f->setter == QueueField::kCaller || f->setter == QueueField::kSender ||
                                 f->setter == QueueField::kCompletion);
  return caller ? f : nullptr;
}

Drop takeline(const std::string &line, size_t n, std::set<std::string> *seen, QueuedMessage *m) {
  if (line.find_first_of(std::string("\r\0", 2)) != std::string::npos)
    return droprefusal(formatted(text::kDropLineFault, n));
  size_t colon = line.find(": ");
  if (colon == std::string::npos || colon == 0)
    return droprefusal(formatted(text::kDropNoName, n));
  std::string name = line.substr(0, colon), value = line.substr(colon + 2);
  const QueueField *f = taken(name);
  if (f == nullptr)
    return droprefusal(formatted(text::kDropNotTaken, n));
  if (f->setter != QueueField::kCaller && getuid() != 0)
    return droprefusal(formatted(text::kDropRootOnly, n, f->name));
  if (value.size() > kValueMax)
    return droprefusal(formatted(text::kDropTooLong, n, kValueMax));
  if (f->kind == QueueField::kRecipients) {
    size_t sp = value.find(' ');
    if (sp == std::string::npos || sp == 0 || sp + 1 == value.size())
      return droprefusal(formatted(text::kDropNotRecipient, n));
    if ((m->*f->member.list).size() >= kRecipientsMax)
      return droprefusal(formatted(text::kDropTooMany, kRecipientsMax));
  } else if (!seen->insert(name).second) {
    return droprefusal(formatted(text::kDropTwice, n, f->name));
  }
  if (!setqueued(*f, value, m))  // of the kinds taken, a flag alone can be of the wrong form
    return droprefusal(formatted(text::kDropYesNo, n, f->name));
  return Drop();
}

Drop takeenvelope(const std::string &head, QueuedMessage *m) {
  std::set<std::string> seen;
  m->sendergiven = false;
  size_t n = 0;
  for (size_t i = 0; i < head.size();) {
    size_t nl = head.find('\n', i);  // head ends with one
    Drop d = takeline(head.substr(i, nl - i), ++n, &seen, m);
    if (d.status != 0)
      return d;
    i = nl + 1;
  }
  return m->recipients.empty() ? droprefusal(text::kDropNobody) : Drop();
}

Drop overlimit(unsigned long long limit) { return {kDropRefusedStatus, formatted(text::kDropOverLimit, limit)}; }

// What the caller's files in the spool hold, part-files of a helper that
// was killed or is still writing included; -1 when it cannot be read.
int usercount(int dir, unsigned long long *files, unsigned long long *bytes) {
  UniqueFd list(fcntl(dir, F_DUPFD_CLOEXEC, 0));
  DIR *d = list.get() >= 0 ? fdopendir(list.get()) : nullptr;
  if (d == nullptr)
    return -1;
  list.release();  // the DIR has it now
  std::unique_ptr<DIR, int (*)(DIR *)> closing(d, closedir);
  rewinddir(d);
  *files = *bytes = 0;
  struct stat st;
  while (const dirent *e = readdir(d))
    if (fstatat(dir, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode) && st.st_uid == getuid()) {
      ++*files;
      // Saturated: files made vast and sparse must not wrap it round to little.
      *bytes = std::min(*bytes + std::min(static_cast<unsigned long long>(st.st_size), kLimitMax), kLimitMax + 1);
    }
  return 0;
}

// The caller's room in the spool under root's per-user bounds; with
// written, the caller's new file is among those counted and may fill it.
Drop userroom(int dir, const DropPaths &paths, const SpoolLimits &limits, bool written, unsigned long long *room) {
  unsigned long long files = 0, bytes = 0;
  if (usercount(dir, &files, &bytes) != 0)
    return cannotstore(paths.spool, errno);
  if (written ? files > limits.userfiles : files >= limits.userfiles)
    return {kDropTryLater, formatted(text::kDropUserFiles, limits.userfiles, paths.limit.c_str())};
  if (written ? bytes > limits.userbytes : bytes >= limits.userbytes)
    return {kDropTryLater, formatted(text::kDropUserBytes, limits.userbytes, paths.limit.c_str())};
  *room = limits.userbytes - std::min(bytes, limits.userbytes);
  return Drop();
}

// The bytes written between two counts of the caller's files.
constexpr unsigned long long kRecountEvery = 1u << 20;

// The header, the message's start and the rest of in, to fd (placefile flushes it),
// the whole no larger than limit; over it, over. recount after each
// kRecountEvery bytes, its failure the outcome: helpers of the same caller
// held open together must not each fill the room all found at their start.
Drop writefile(int fd, const std::string &spool, const std::string &h, const std::string &start, int in,
               unsigned long long limit, const Drop &over, const std::function<Drop()> &recount) {
  unsigned long long size = h.size() + start.size();
  if (size > limit)
    return over;
  if (writeall(fd, h.data(), h.size()) != 0 || writeall(fd, start.data(), start.size()) != 0)
    return cannotstore(spool, errno);
  char buf[65536];
  for (;;) {
    ssize_t n = readsome(in, buf, sizeof buf);
    if (n < 0)
      return cannotread(errno);
    if (n == 0)
      break;
    size += static_cast<unsigned long long>(n);
    if (size > limit)
      return over;
    if (writeall(fd, buf, static_cast<size_t>(n)) != 0)
      return cannotstore(spool, errno);
    if (size / kRecountEvery != (size - static_cast<unsigned long long>(n)) / kRecountEvery)
      if (Drop d = recount(); d.status != 0)
        return d;
  }
  // Its length last: a file cut short behind the helper's back is then known.
  if (settextlength(fd, static_cast<long long>(size - h.size())) != 0)
    return cannotstore(spool, errno);
  return Drop();
}

// m and the message as the file m.id, whole or not at all, within root's
// limits.
Drop store(int dir, const DropPaths &paths, const QueuedMessage &m, const std::string &start, int in,
           const SpoolLimits &limits) {
  const std::string &spool = paths.spool;
  unsigned long long room = 0;
  Drop d = userroom(dir, paths, limits, false, &room);
  if (d.status != 0)
    return d;
  Drop over = room < limits.file ? Drop{kDropTryLater, formatted(text::kDropUserBytes, limits.userbytes,
                                                                 paths.limit.c_str())}
                                 : overlimit(limits.file);
  std::string h;
  if (queuedheader(m, &h) != 0)
    return cannotstore(spool, errno);
  std::string tmp = "." + m.id + ".new";
  UniqueFd fd(openat(dir, tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0640));
  if (fd.get() < 0)
    return cannotstore(spool, errno);
  // Locked while it is written: root's run removes an old part-file only
  // when no helper holds it.
  flock(fd.get(), LOCK_EX | LOCK_NB);
  // The caller's umask has no say over who may read it.
  auto recount = [&]() {
    unsigned long long left = 0;
    return userroom(dir, paths, limits, true, &left);
  };
  d = fchmod(fd.get(), 0640) == 0
          ? writefile(fd.get(), spool, h, start, in, std::min(limits.file, room), over, recount)
          : cannotstore(spool, errno);
  // Counted again with the file whole: helpers of the same caller that
  // started together each found room for one.
  if (d.status == 0)
    d = userroom(dir, paths, limits, true, &room);
  // The name must not be there yet: a name already present is another's,
  // or a trap.
  if (d.status == 0 && placefile(dir, fd.get(), tmp.c_str(), m.id.c_str(), Placing::kNew) != 0)
    d = cannotstore(spool, errno);
  if (d.status != 0)
    unlinkat(dir, tmp.c_str(), 0);
  return d;
}

Drop drop(int in, int out, const DropPaths &paths) {
  UniqueFd dir;
  SpoolLimits limits;
  Drop d = openspool(paths.spool, &dir);
  if (d.status == 0)
    d = readlimit(paths.limit, &limits);
  std::string head, start;
  if (d.status == 0)
    d = readenvelope(in, &head, &start);
  QueuedMessage m;
  if (d.status == 0)
    d = takeenvelope(head, &m);
  if (d.status != 0)
    return d;
  m.created = static_cast<long long>(time(nullptr));
  m.uid = static_cast<long long>(getuid());
  m.id = paths.id.empty() ? newqueueid() : paths.id;
  if (m.id.empty())
    return cannotstore(paths.spool, errno);
  d = store(dir.get(), paths, m, start, in, limits);
  if (d.status != 0)
    return d;
  std::string line = m.id + "\n";
  if (writeall(out, line.data(), line.size()) != 0) {
    // A caller that cannot learn the id takes the message for lost: so it is.
    int error = errno;
    unlinkat(dir.get(), m.id.c_str(), 0);
    fsync(dir.get());
    return {kDropTryLater, formatted(text::kDropNoId, strerror(error))};
  }
  return Drop();
}

}  // namespace

int senddrop(int in, int out, int err, const DropPaths &paths) {
  Drop d;
  try {
    d = drop(in, out, paths);
  } catch (const std::bad_alloc &) {
    d = {kDropTryLater, formatted(text::kDropCannotRead, strerror(ENOMEM))};
  }
  if (d.status != 0)
    writeall(err, d.line.data(), d.line.size());
  return d.status;
}

int spoollimit(const std::string &path, unsigned long long *limit, std::string *why) {
  SpoolLimits limits;
  Drop d = readlimit(path, &limits);
  *limit = limits.file;
  *why = d.line;
  return d.status == 0 ? 0 : -1;
}
