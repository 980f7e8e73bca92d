#include "queuefile.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "paths.h"
#include "texts.h"

namespace {

// A field's name as the format makes them: letters, digits and hyphens.
bool fieldname(const std::string &name) {
  return !name.empty() &&
         name.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-") == std::string::npos;
}

// One header line into m; false for one that does not belong. A field this
// version does not know is a later one's, kept to be written back.
bool field(const std::string &line, QueuedMessage *m) {
  size_t colon = line.find(": ");
  if (colon == std::string::npos)
    return false;
  std::string name = line.substr(0, colon);
  if (const QueueField *f = queuefield(name))
    return setqueued(*f, line.substr(colon + 2), m);
  if (!fieldname(name))
    return false;
  m->unknown.push_back(line);
  return true;
}

// The text of fd from at, to out, at most most bytes when most >= 0: the
// number copied, or -1.
off_t copytext(int fd, off_t at, int out, off_t most) {
  char buf[65536];
  off_t copied = 0;
  for (;;) {
    size_t want = most < 0 || most - copied >= static_cast<off_t>(sizeof buf) ? sizeof buf
                                                                               : static_cast<size_t>(most - copied);
    if (want == 0)
      return copied;
    ssize_t n = preadsome(fd, buf, want, at);
    if (n <= 0)
      return n == 0 ? copied : -1;
    if (writeall(out, buf, static_cast<size_t>(n)) != 0)
      return -1;
    at += n;
    copied += n;
  }
}

}  // namespace

int writequeued(const std::string &dir, QueuedMessage &m, int fd, off_t at, UniqueFd *keep,
                const struct stat *like) {
  if (m.id.empty())
    m.id = newqueueid();
  std::string h;
  if (m.id.empty() || !queuedclean(m.id) || m.id.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  if (queuedheader(m, &h) != 0)
    return -1;
  if (!makedirs(dir))
    return -1;
  // The user's queue takes nothing it would not deliver: a directory
  // another may write to, or another's (the spool's rewrite is root's).
  struct stat st;
  if (like == nullptr && (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid() ||
                          (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)) {
    errno = errno == ENOENT ? ENOENT : EPERM;
    return -1;
  }
  std::string tmp = "." + m.id + ".new";
  UniqueFd where(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (where.get() < 0)
    return -1;
  unlinkat(where.get(), tmp.c_str(), 0);  // a try cut short left it
  // Read and write: a kept rewrite is what the delivery then reads.
  UniqueFd out(openat(where.get(), tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0)
    return -1;
  // A spool file is its owner's to grow while root copies it: root copies
  // what was checked, not what the owner adds (root's writes pass quotas).
  off_t most = like != nullptr ? std::max<off_t>(m.size - at, 0) : -1, copied = -1;
  // Locked while it is still root's alone: once it is its owner's, they may
  // open and lock it, and a lock taken then would wait for them.
  if ((keep != nullptr && flock(out.get(), LOCK_EX | LOCK_NB) != 0) ||
      (like != nullptr && (fchown(out.get(), like->st_uid, like->st_gid) != 0 ||
                           fchmod(out.get(), like->st_mode & 0640) != 0)) ||
      writeall(out.get(), h.data(), h.size()) != 0 || (copied = copytext(fd, at, out.get(), most)) < 0 ||
      settextlength(out.get(), copied) != 0 ||
      placefile(where.get(), out.get(), tmp.c_str(), m.id.c_str(), Placing::kReplace) != 0) {
    int error = errno;
    unlinkat(where.get(), tmp.c_str(), 0);
    errno = error;
    return -1;
  }
  m.textat = static_cast<off_t>(h.size());
  m.size = m.textat + copied;
  m.length = copied;
  if (keep != nullptr)
    keep->reset(dup(out.get()));
  return 0;
}

namespace {

// The header's lines into m; false when one does not belong.
bool fields(const std::string &head, size_t from, size_t end, QueuedMessage *m) {
  for (size_t i = from; i < end + 1;) {
    size_t nl = head.find('\n', i);
    if (!field(head.substr(i, nl - i), m))
      return false;
    i = nl + 1;
  }
  return true;
}

int invalid(std::string *why, const std::string &text) {
  if (why != nullptr)
    *why = text;
  errno = EINVAL;
  return -1;
}

}  // namespace

int readqueued(const std::string &path, QueuedMessage *m, UniqueFd *fd, std::string *why) {
  // Not held up by the file's owner: a lease they hold would have the open
  // wait for them, and every file behind it with it.
  fd->reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd->get() < 0 || fstat(fd->get(), &st) != 0) {
    if (why != nullptr)
      *why = strerror(errno);
    return -1;
  }
  if (!S_ISREG(st.st_mode))  // a FIFO or a device reads as anything
    return invalid(why, text::kQueueNotRegular);
  *m = QueuedMessage();
  m->sendergiven = false;  // until its line comes
  size_t slash = path.rfind('/');
  m->id = slash == std::string::npos ? path : path.substr(slash + 1);
  m->size = st.st_size;
  std::string head;
  char buf[4096];
  off_t at = 0;
  size_t end = std::string::npos;
  // Each piece searched once, with the byte before it: a header of its
  // owner's making, all short lines and no end, is not searched again and
  // again from its start.
  size_t from = 0;
  while ((end = head.find("\n\n", from)) == std::string::npos && head.size() < (1u << 20)) {
    from = head.empty() ? 0 : head.size() - 1;
    ssize_t n = pread(fd->get(), buf, sizeof buf, at);
    if (n <= 0)
      break;
    head.append(buf, static_cast<size_t>(n));
    at += n;
  }
  size_t version = head.find('\n');
  std::string first = head.substr(0, version);
  bool old = first == kQueueVersionOld;
  if (end == std::string::npos || (!old && first != kQueueVersion) || head.find('\0') < end ||
      head.find('\r') < end || !fields(head, version + 1, end, m))
    return invalid(why, text::kQueueNotQueueFile);
  m->textat = static_cast<off_t>(end + 2);
  if (old)
    return 0;
  if (m->length < 0)
    return invalid(why, text::kQueueNoLength);
  long long text = static_cast<long long>(m->size - m->textat);
  if (text != m->length)
    return invalid(why, formatted(text::kQueueCutShort, text, m->length));
  return 0;
}

int queuednames(const std::string &dir, std::vector<std::string> *names) {
  names->clear();
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d)
    return errno == ENOENT ? 0 : -1;
  while (const dirent *e = readdir(d.get()))
    if (e->d_name[0] != '.')
      names->push_back(e->d_name);
  std::sort(names->begin(), names->end());
  return 0;
}
