/*
 * Keeps a queued message as one file: a version line, "Name: value" lines, a blank line, then the
 * text byte for byte. writequeued builds the file under a name with a leading dot and renames it
 * when it is complete; queuednames skips such names, so a half-written file is never listed.
 * readqueued parses the lines back through field, which must know each name that header writes,
 * and sets textat to where the text begins. The id is not in the file: it is the file's name.
 */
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

#include "sendmailfiles.h"

namespace {

constexpr char kVersion[] = "send-queue 1";

// CR, LF or NUL in a value would end its line, or the file's reading, early.
bool clean(const std::string &v) { return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

// Empty values still get their line, and as each line starts with a name, the first "\n\n" is the
// header's end. Sender is written even when empty if it was given, since its absence is what tells
// a reader that none was. Values are not checked here but in writequeued.
std::string header(const QueuedMessage &m) {
  std::string h = std::string(kVersion) + "\n";
  auto line = [&h](const char *name, const std::string &value) { h.append(name).append(": ").append(value) += '\n'; };
  line("Created", std::to_string(m.created));
  line("Next-Try", std::to_string(m.next));
  line("Tries", std::to_string(m.tries));
  line("Last-Reason", m.reason);
  line("Config", m.config);
  line("Account", m.account);
  if (m.hasuid)
    line("Uid", std::to_string(m.uid));
  if (m.sendergiven)
    line("Sender", m.sender);
  if (!m.fullname.empty())
    line("Full-Name", m.fullname);
  line("Envid", m.envid);
  line("Ret", m.ret);
  line("Body", m.body);
  line("Received", m.received);
  line("From-Field", m.from);
  line("Replace-From", m.replacefrom ? "yes" : "no");
  line("Date-Field", m.date);
  line("Message-ID-Field", m.msgid);
  line("Remove-Bcc", m.removebcc ? "yes" : "no");
  for (const std::string &r : m.recipients)
    line("Recipient", r);
  for (const std::string &d : m.done)
    line("Done", d);
  return h + "\n";
}

// The whole value must be a number from 0 up: "12x" stops at the x, and one too large sets errno.
// *out is left alone on failure.
bool number(const std::string &v, long long *out) {
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < 0)
    return false;
  *out = n;
  return true;
}

// One header line into m; false for one that does not belong.
bool field(const std::string &name, const std::string &v, QueuedMessage *m) {
  long long n = 0;
  if (name == "Created")
    return number(v, &m->created);
  if (name == "Next-Try")
    return number(v, &m->next);
  if (name == "Uid")
    return (m->hasuid = number(v, &m->uid));
  // No return here: the table below stores the value.
  if (name == "Sender")
    m->sendergiven = true;
  // The bound keeps the count within an int; a larger one makes readqueued refuse the file.
  if (name == "Tries") {
    bool ok = number(v, &n) && n < 1000000;
    m->tries = static_cast<int>(n);
    return ok;
  }
  struct {
    const char *name;
    std::string *to;
  } texts[] = {{"Last-Reason", &m->reason}, {"Config", &m->config},   {"Account", &m->account},
               {"Sender", &m->sender}, {"Full-Name", &m->fullname},      {"Envid", &m->envid},     {"Ret", &m->ret},
               {"Body", &m->body},          {"Received", &m->received}, {"From-Field", &m->from},
               {"Date-Field", &m->date},    {"Message-ID-Field", &m->msgid}};
  for (const auto &t : texts)
    if (name == t.name) {
      *t.to = v;
      return true;
    }
  if (name == "Replace-From" || name == "Remove-Bcc") {
    (name == "Replace-From" ? m->replacefrom : m->removebcc) = v == "yes";
    return v == "yes" || v == "no";
  }
  // An entry without a blank has no address for queuedaddress to find, so the line is refused.
  if (name == "Recipient" && !queuedaddress(v).empty()) {
    m->recipients.push_back(v);
    return true;
  }
  if (name == "Done") {
    m->done.push_back(v);
    return true;
  }
  return false;
}

// A rename is sure to outlast a crash only once the directory itself is synced.
int syncdir(const std::string &dir) {
  UniqueFd d(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return d.get() >= 0 && fsync(d.get()) == 0 ? 0 : -1;
}

// Seconds, process id and 12 hex digits, such as 1700000000.4321.0a1b2c3d4e5f: no slash and no
// leading dot, so it serves as a file name. "" without random bytes, which writequeued refuses.
std::string newid() {
  unsigned char r[6] = {};
  if (getentropy(r, sizeof r) != 0)
    return "";
  char id[64];
  snprintf(id, sizeof id, "%lld.%d.%02x%02x%02x%02x%02x%02x", static_cast<long long>(time(nullptr)),
           static_cast<int>(getpid()), r[0], r[1], r[2], r[3], r[4], r[5]);
  return id;
}

// The text of fd from at, to out.
int copytext(int fd, off_t at, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return n == 0 ? 0 : -1;
    if (writeall(out, buf, static_cast<size_t>(n)) != 0)
      return -1;
    at += n;
  }
}

}  // namespace

// "NEVER a@b" gives "NEVER"; "- a@b" gives "", the dash standing for no value.
std::string queuednotify(const std::string &entry) {
  size_t sp = entry.find(' ');
  return sp == std::string::npos || entry.compare(0, sp, "-") == 0 ? "" : entry.substr(0, sp);
}

std::string queuedaddress(const std::string &entry) {
  size_t sp = entry.find(' ');
  return sp == std::string::npos ? "" : entry.substr(sp + 1);
}

// The first blank is the separator, so notify must hold none; the address may.
std::string queuedentry(const std::string &notify, const std::string &address) {
  return (notify.empty() ? "-" : notify) + " " + address;
}

// 1 to 4 pick 60, 300, 900 and 1800; anything else, 0 included, gives 3600.
long long retryafter(int tries) {
  static const long long kSteps[] = {60, 300, 900, 1800};
  return tries >= 1 && tries <= 4 ? kSteps[tries - 1] : 3600;
}

int writequeued(const std::string &dir, QueuedMessage &m, int fd, off_t at, UniqueFd *keep,
                const struct stat *like) {
  if (m.id.empty())
    m.id = newid();
  std::string h = header(m);
  if (m.id.empty() || !clean(m.id) || m.id.find('/') != std::string::npos) {
    errno = EINVAL;
    return -1;
  }
  // A reason of "x\nRecipient: - a@b" would be read back as one more recipient.
  for (const std::string *v : {&m.reason, &m.config, &m.account, &m.sender, &m.fullname, &m.envid, &m.ret, &m.body,
                               &m.received, &m.from, &m.date, &m.msgid})
    if (!clean(*v)) {
      errno = EINVAL;
      return -1;
    }
  for (const auto *list : {&m.recipients, &m.done})
    for (const std::string &v : *list)
      if (!clean(v)) {
        errno = EINVAL;
        return -1;
      }
  if (!makedirs(dir))
    return -1;
  std::string tmp = dir + "/." + m.id + ".new", path = dir + "/" + m.id;
  unlink(tmp.c_str());  // a try cut short left it
  UniqueFd out(open(tmp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.get() < 0)
    return -1;
  // The order matters: the data is synced before the rename, so that the final name does not lead
  // to a partial file after a crash, and the lock is taken before it, so that no other run can get
  // the file first. The mask drops group write and all access for others: 0664 becomes 0640.
  if ((like != nullptr && (fchown(out.get(), like->st_uid, like->st_gid) != 0 ||
                           fchmod(out.get(), like->st_mode & 0640) != 0)) ||
      writeall(out.get(), h.data(), h.size()) != 0 || copytext(fd, at, out.get()) != 0 || fsync(out.get()) != 0 ||
      (keep != nullptr && flock(out.get(), LOCK_EX) != 0) || rename(tmp.c_str(), path.c_str()) != 0) {
    // unlink may change errno, which the caller needs.
    int error = errno;
    unlink(tmp.c_str());
    errno = error;
    return -1;
  }
  m.textat = static_cast<off_t>(h.size());
  // The duplicate shares the open file and so its lock, which outlives out's closing.
  if (keep != nullptr)
    keep->reset(dup(out.get()));
  return syncdir(dir);
}

// On failure errno says why, EINVAL for a malformed file; fd may still be open then.
int readqueued(const std::string &path, QueuedMessage *m, UniqueFd *fd) {
  fd->reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd->get() < 0)
    return -1;
  struct stat st;
  if (fstat(fd->get(), &st) != 0)
    return -1;
  *m = QueuedMessage();
  m->sendergiven = false;  // a Sender line says it was
  size_t slash = path.rfind('/');
  m->id = slash == std::string::npos ? path : path.substr(slash + 1);
  m->size = st.st_size;
  std::string head;
  char buf[4096];
  off_t at = 0;
  size_t end = std::string::npos;
  // Stops asking for more at 1 MiB, so a file with no blank line is not read whole into memory.
  while ((end = head.find("\n\n")) == std::string::npos && head.size() < (1u << 20)) {
    ssize_t n = pread(fd->get(), buf, sizeof buf, at);
    if (n <= 0)
      break;
    head.append(buf, static_cast<size_t>(n));
    at += n;
  }
  // sizeof counts the closing NUL, so it equals the version's length plus its newline: 13. NUL and
  // CR are refused only before end; the text may hold them.
  if (end == std::string::npos || head.compare(0, sizeof kVersion, std::string(kVersion) + "\n") != 0 ||
      head.find('\0') < end || head.find('\r') < end) {
    errno = EINVAL;
    return -1;
  }
  for (size_t i = sizeof kVersion; i < end + 1;) {
    // The first ": " divides the line, so a value may hold another. One found beyond nl belongs to
    // a later line.
    size_t nl = head.find('\n', i), colon = head.find(": ", i);
    if (colon == std::string::npos || colon > nl ||
        !field(head.substr(i, colon - i), head.substr(colon + 2, nl - colon - 2), m)) {
      errno = EINVAL;
      return -1;
    }
    i = nl + 1;
  }
  // Past both newlines: the same offset writequeued gets from the header's size.
  m->textat = static_cast<off_t>(end + 2);
  return 0;
}

// A missing directory is an empty queue, not an error.
int queuednames(const std::string &dir, std::vector<std::string> *names) {
  names->clear();
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d)
    return errno == ENOENT ? 0 : -1;
  while (const dirent *e = readdir(d.get()))
    if (e->d_name[0] != '.')
      names->push_back(e->d_name);
  // Ids from newid begin with the time, so older messages come first.
  std::sort(names->begin(), names->end());
  return 0;
}
