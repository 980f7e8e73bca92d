#include "sendbags.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "bagfile.h"
#include "clientlib.h"
#include "message.h"
#include "run.h"
#include "send.h"
#include "transaction.h"


namespace {

constexpr char kRmail[] = "#! rmail ";
constexpr size_t kCountDigitsMax = 18;  // always fits unsigned long long
constexpr size_t kAddressMax = kTextSize - 1;
constexpr char kBagExt[] = ".BAG";
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kBagExtLen = sizeof kBagExt - 1;
constexpr char kOutOfStep[] = "the relay's replies are out of step";

const char kUsage[] =
    "usage: sendbags [-CPATH] [DIR...]\n"
    "Delivers the undeliverable-mail notices (*.BAG) in each DIR, or in $BAGS,\n"
    "oldest first, through the SMTP relay that send uses, in one connection.\n"
    "\n"
    "  -CPATH      the configuration file (its default account)\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Environment: BAGS (without DIR), MAILSERVER (the relay, without -C).\n"
    "See sendbags(1) for everything else.\n";

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1) {
    if (fd_ >= 0)
      close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// One directory's bags, as listed at the start.
struct BagDir {
  std::string dir;     // as given
  std::string prefix;  // the directory text with one separator after it
  std::vector<std::string> names;
  bool changed = false;  // a bag was removed or renamed: fsync at the end
};

// The run's own state beside the session's Run.
struct Bags {
  FILE *report = nullptr;      // the original standard output
  const char *host = nullptr;  // the relay, once named
  bool session = false;        // opensession succeeded
  bool over = false;           // no more deliveries this run: the rest stay
  bool failed = false;         // a bag or a directory could not be updated
  bool outofstep = false;      // the relay's replies were found out of step
  int delivered = 0, kept = 0, refused = 0, skipped = 0;
};

enum class Outcome { kDelivered, kKept, kRefused };

std::string shown(const char *text) {
  std::vector<char> out(strlen(text) + 1);
  printable(text, out.data(), static_cast<int>(out.size()));
  return out.data();
}

void say(Bags &b, const std::string &path, const char *verdict, const std::string &reason) {
  fprintf(b.report, "%s: %s%s%s\n", shown(path.c_str()).c_str(), verdict, reason.empty() ? "" : ": ",
          reason.c_str());
}

std::string errtext(const char *what) { return std::string(what) + ": " + strerror(errno); }

// A link that stopped short of a reply ends the run; the reason for the
// bag's line. As send does, QUIT is tried only on a link the relay closed.
std::string lostlink(Run &run, Bags &b, const std::string &what, bool maybedelivered) {
  std::string maybe = maybedelivered ? "; it may have been delivered" : "";
  std::string reason;
  switch (run.link.lost()) {
    case SockStream::kTimedOut:
      reason = "timed out waiting for " + what + maybe;
      break;
    case SockStream::kOutOfStep:
      reason = kOutOfStep + maybe;
      b.outofstep = true;
      break;
    default:
      reason = "lost the connection while waiting for " + what;
  }
  lost(run.link, b.host, what.c_str(), maybedelivered);
  b.over = true;
  return reason;
}

// QUIT; a link found out of step there fails the run.
void quit(Run &run, Bags &b) {
  if (close_server(run.link) < 0)
    b.outofstep = true;
}

// Ends the open transaction after a refusal, so the next bag starts afresh;
// false when the link was found out of step, so that the refusal may not
// have been the reply to this bag's command.
bool reset(Run &run, Bags &b) {
  char reply[kLineSize];
  if (command(run.link, "RSET", reply, run.link.timeouts.command) < 0) {
    lostlink(run, b, "the reply to RSET", false);
    return !b.outofstep;
  }
  if (reply[0] != '2') {
    fprintf(stderr, "*** Remote error: %s\n", shown(reply).c_str());
    quit(run, b);
    b.over = true;
  }
  return !b.outofstep;
}

// One transaction for the bag: MAIL FROM the null sender (RFC 5321 4.5.5:
// no notice is ever made about a notice), its address, and its text under
// send's rules.
Outcome transfer(Run &run, Bags &b, const BagHeader &h, std::string &data, std::string *why) {
  Link &link = run.link;
  const Timeouts &limits = link.timeouts;
  char reply[kLineSize];
  auto answer = [&](const char *stage) { return std::string(stage) + ": " + shown(reply); };

  if (command(link, "MAIL FROM:<>", reply, limits.command) < 0) {
    *why = lostlink(run, b, "the reply to MAIL FROM:<>", false);
    return Outcome::kKept;
  }
  if (reply[0] != '2') {
    // A relay that refuses the null sender refuses it for every bag.
    *why = answer("MAIL FROM");
    quit(run, b);
    b.over = true;
    return Outcome::kKept;
  }
  char rcpt[kCommandSize];
  snprintf(rcpt, sizeof rcpt, "RCPT TO:<%s>", h.address.c_str());
  if (command(link, rcpt, reply, limits.command) < 0) {
    *why = lostlink(run, b, std::string("the reply to ") + rcpt, false);
    return Outcome::kKept;
  }
  if (reply[0] != '2') {
    fprintf(stderr, "*** Email address not accepted: %s\n", shown(h.address.c_str()).c_str());
    *why = answer("RCPT TO");
    if (!reset(run, b)) {
      *why = kOutOfStep;  // a refusal for good must be this bag's
      return Outcome::kKept;
    }
    return reply[0] == '5' ? Outcome::kRefused : Outcome::kKept;
  }
  fprintf(stderr, "*** Accepted: %s\n", shown(h.address.c_str()).c_str());
  if (command(link, "DATA", reply, limits.data) < 0) {
    *why = lostlink(run, b, "the reply to DATA", false);
    return Outcome::kKept;
  }
  if (reply[0] != '2' && reply[0] != '3') {
    *why = answer("DATA");
    if (!reset(run, b))
      *why = kOutOfStep;
    return Outcome::kKept;
  }
  File text;
  if (h.count > 0) {  // fmemopen may refuse an empty buffer
    text.reset(fmemopen(data.data() + h.length, h.count, "r"));
    if (!text) {
      *why = errtext("cannot read the text");
      drop_server(link);
      b.over = true;
      return Outcome::kKept;
    }
  }
  run.copy = MessageCopy{};
  if (int r = sendmessage(run, b.host, text.get(), nullptr)) {
    *why = r == -1   ? errtext("cannot read the text")
           : r == -2 ? "timed out sending the text"
                     : kOutOfStep;
    b.outofstep = b.outofstep || r == -3;
    b.over = true;
    return Outcome::kKept;
  }
  // The verdict decides the bag's fate before anything more is sent, so the
  // check that would come before the next command comes now: a line behind
  // the verdict means it may not be the verdict on this text.
  if (get_server(link, reply, kLineSize) < 0 || !sockinstep(link.sock)) {
    *why = lostlink(run, b, "the reply to the end of the message", true);
    return Outcome::kKept;
  }
  if (reply[0] == '2')
    return Outcome::kDelivered;
  *why = answer("the message");
  return reply[0] == '5' ? Outcome::kRefused : Outcome::kKept;
}

// Takes the bag for this run: 1 when it is ours, locked and read into
// *data; 0 when another run has it or it is gone (nothing to say); -1 when
// it must not be sent, *why saying why.
int claim(const std::string &path, UniqueFd *fd, std::string *data, std::string *why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return 0;
    *why = errtext("cannot look at it");
    return -1;
  }
  // Never opened: a FIFO would block, a device could act on the open.
  if (S_ISLNK(st.st_mode)) {
    *why = "a symbolic link";
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return -1;
  }
  // O_NONBLOCK: a FIFO put in its place since the lstat opens at once.
  fd->reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd->get() < 0) {
    if (errno == ENOENT)
      return 0;
    *why = errno == ELOOP ? "a symbolic link" : errtext("cannot open it");
    return -1;
  }
  // What was opened decides, not the name looked at before.
  if (fstat(fd->get(), &st) != 0) {
    *why = errtext("cannot look at it");
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return -1;
  }
  // Another local user's bag must never go out through this user's relay.
  if (st.st_uid != geteuid()) {
    *why = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    return -1;
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[64];
    snprintf(mode, sizeof mode, "writable by group or others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
    *why = mode;
    return -1;
  }
  if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return 0;  // another run is delivering it
    *why = errtext("cannot lock it");
    return -1;
  }
  // The other run may have delivered and removed it between our open and
  // our lock; then the name is gone or names another file.
  struct stat now;
  if (lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return 0;
  data->clear();
  data->reserve(static_cast<size_t>(st.st_size));
  char buf[16384];
  for (;;) {
    ssize_t n = read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      *why = errtext("cannot read it");
      return -1;
    }
    if (n == 0)
      return 1;
    data->append(buf, static_cast<size_t>(n));
  }
}

// Renames path's .BAG to .BAD, never replacing a file of that name.
int renamebad(const std::string &path, std::string *bad) {
  *bad = path.substr(0, path.size() - kBagExtLen) + ".BAD";
  if (renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, bad->c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL)
    return -1;
  // A file system without RENAME_NOREPLACE: a new link does the same.
  if (link(path.c_str(), bad->c_str()) != 0)
    return -1;
  if (unlink(path.c_str()) == 0)
    return 0;
  int err = errno;
  unlink(bad->c_str());
  errno = err;
  return -1;
}

void refuse(Bags &b, BagDir &d, const std::string &path, const std::string &why) {
  ++b.refused;
  std::string bad;
  if (renamebad(path, &bad) == 0) {
    d.changed = true;
    say(b, path, "refused", why);
    return;
  }
  int err = errno;
  b.failed = true;
  say(b, path, "refused", why + "; not renamed to " + shown(bad.c_str()) + ": " + strerror(err));
}

void handle(Run &run, Bags &b, BagDir &d, const std::string &name) {
  std::string path = d.prefix + name;
  if (b.over) {
    ++b.kept;
    say(b, path, "kept", "not tried");
    return;
  }
  UniqueFd fd;
  std::string data, why;
  int claimed = claim(path, &fd, &data, &why);
  if (claimed == 0)
    return;
  if (claimed < 0) {
    ++b.skipped;
    say(b, path, "skipped", why);
    return;
  }
  BagHeader h;
  if (parsebagheader(data.data(), data.size(), &h, &why) < 0) {
    refuse(b, d, path, "malformed: " + why);
    return;
  }
  // Connected only for the first bag that is sent.
  if (!b.session) {
    if (opensession(run, &b.host) != 0) {
      b.over = true;
      ++b.kept;
      say(b, path, "kept", "no session with the relay");
      return;
    }
    b.session = true;
  }
  switch (transfer(run, b, h, data, &why)) {
    case Outcome::kDelivered:
      ++b.delivered;
      if (unlink(path.c_str()) == 0) {
        d.changed = true;
        say(b, path, "delivered", "");
      } else {
        b.failed = true;  // it would go out again next run
        say(b, path, "delivered", errtext("not removed"));
      }
      break;
    case Outcome::kRefused:
      refuse(b, d, path, why);
      break;
    case Outcome::kKept:
      ++b.kept;
      say(b, path, "kept", why);
      break;
  }
}

// Lists dir's bags, oldest first, unless one of earlier (each dev, inode)
// is the same directory; -1 after the reason was printed.
int listbags(const char *dir, BagDir *d, std::vector<std::pair<dev_t, ino_t>> *seen) {
  d->dir = dir;
  const char *opened = *dir == '\0' ? "." : dir;
  d->prefix = *dir == '\0' ? std::string(".") : std::string(dir, trimmeddirlength(dir));
  d->prefix += kPathSeparator;
  std::unique_ptr<DIR, int (*)(DIR *)> list(opendir(opened), closedir);
  struct stat st;
  if (!list || fstat(dirfd(list.get()), &st) != 0) {
    fprintf(stderr, "%s: %s\n", opened, strerror(errno));
    return -1;
  }
  // Named twice, a bag kept after a 4xx would be tried twice in one run.
  std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  if (std::find(seen->begin(), seen->end(), id) != seen->end())
    return 0;
  seen->push_back(id);
  errno = 0;
  while (dirent *e = readdir(list.get())) {
    if (isbagname(e->d_name))
      d->names.push_back(e->d_name);
    errno = 0;
  }
  if (errno != 0) {
    fprintf(stderr, "%s: %s\n", opened, strerror(errno));
    return -1;
  }
  sortbags(d->names);
  // Checked now: a delivered bag that cannot be removed would go out again.
  if (!d->names.empty() && faccessat(AT_FDCWD, opened, W_OK | X_OK, AT_EACCESS) != 0) {
    fprintf(stderr, "%s: delivered bags could not be removed from it: %s\n", opened, strerror(errno));
    return -1;
  }
  return 0;
}

// The removals and renames made durable.
void syncdir(Bags &b, const BagDir &d) {
  const char *opened = d.dir.empty() ? "." : d.dir.c_str();
  UniqueFd fd(open(opened, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) {
    fprintf(stderr, "%s: cannot flush the directory: %s\n", opened, strerror(errno));
    b.failed = true;
  }
}

// Reads the options and directories; 0 to go on, else the exit status.
int scanargs(Run &run, int argc, char **argv, std::vector<std::string> *dirs) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-') {
      dirs->push_back(arg);
      continue;
    }
    if (arg[1] != 'C') {
      fprintf(stderr, "Unknown option %s; ignored\n", arg);
      continue;
    }
    if (strlen(arg + 2) >= kTextSize) {
      fprintf(stderr, "Configuration path too long (at most %d characters).\n", kTextSize - 1);
      return 1;
    }
    strcpy(run.configfile, arg + 2);
  }
  if (!dirs->empty())
    return 0;
  const char *bags = getenv("BAGS");
  if (bags == nullptr || *bags == '\0') {
    fprintf(stderr, "BAGS variable not set, and no directory given.\n");
    return 1;
  }
  dirs->push_back(bags);
  return 0;
}

}  // namespace

int parsebagheader(const char *data, size_t size, BagHeader *header, std::string *why) {
  static const char kForm[] = "its first line is not \"#! rmail COUNT ADDRESS\"";
  if (size == 0) {
    *why = "the file is empty";
    return -1;
  }
  const char *eol = static_cast<const char *>(memchr(data, '\n', size));
  if (eol == nullptr) {
    *why = "its first line has no line end";
    return -1;
  }
  size_t linelen = static_cast<size_t>(eol - data);
  size_t i = sizeof kRmail - 1;
  if (linelen < i || memcmp(data, kRmail, i) != 0) {
    *why = kForm;
    return -1;
  }
  unsigned long long count = 0;
  size_t digits = 0;
  for (; i < linelen && data[i] >= '0' && data[i] <= '9'; ++i, ++digits) {
    if (digits == kCountDigitsMax) {
      *why = "its count is too large";
      return -1;
    }
    count = count * 10 + static_cast<unsigned>(data[i] - '0');
  }
  if (digits == 0 || i + 1 >= linelen || data[i] != ' ') {
    *why = kForm;
    return -1;
  }
  const char *address = data + i + 1;
  size_t addrlen = linelen - i - 1;
  if (addrlen > kAddressMax) {
    *why = "its address is longer than " + std::to_string(kAddressMax) + " characters";
    return -1;
  }
  // Either would cut the address or smuggle a command into the dialogue.
  if (memchr(address, '\r', addrlen) != nullptr || memchr(address, '\0', addrlen) != nullptr) {
    *why = "its address holds a carriage return or a NUL byte";
    return -1;
  }
  size_t follows = size - linelen - 1;
  if (count != follows) {
    *why = "its count is " + std::to_string(count) + ", and " + std::to_string(follows) + " bytes follow";
    return -1;
  }
  header->length = linelen + 1;
  header->count = count;
  header->address.assign(address, addrlen);
  return 0;
}

bool isbagname(const char *name) {
  size_t len = strlen(name);
  return len > kBagExtLen && memcmp(name + len - kBagExtLen, kBagExt, kBagExtLen) == 0;
}

bool bagnumber(const std::string &name, uint64_t *number) {
  if (!isbagname(name.c_str()))
    return false;
  size_t digits = name.size() - kBagExtLen;
  if (digits > 16)
    return false;
  uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char *at = strchr(kHexDigits, lower(name[i]));
    if (name[i] == '\0' || at == nullptr)
      return false;
    n = n * 16 + static_cast<uint64_t>(at - kHexDigits);
  }
  *number = n;
  return true;
}

bool bagbefore(const std::string &a, const std::string &b) {
  uint64_t na = 0, nb = 0;
  bool ha = bagnumber(a, &na), hb = bagnumber(b, &nb);
  if (ha != hb)
    return ha;
  if (ha && na != nb)
    return na < nb;
  return a < b;
}

void sortbags(std::vector<std::string> &names) { std::sort(names.begin(), names.end(), bagbefore); }

int sendbags_main(int argc, char **argv) {
  if (startprogram(argc, argv, "sendbags", kUsage) == 0)
    return 0;
  // Standard output carries the bags' lines only: what the session prints
  // there (its connection state) joins the transcript on standard error.
  int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  File report(out >= 0 ? fdopen(out, "w") : nullptr);
  if (!report || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    perror("sendbags: standard output");
    if (!report && out >= 0)
      close(out);
    return 1;
  }
  setvbuf(report.get(), nullptr, _IOLBF, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);

  auto run = std::make_unique<Run>();
  std::vector<std::string> dirs;
  if (int status = scanargs(*run, argc, argv, &dirs))
    return status;
  if (run->configfile[0] != '\0' && !useconfig(*run, false))
    return 1;
  gethostname(run->host_name, sizeof run->host_name);
  run->host_name[sizeof run->host_name - 1] = '\0';

  std::vector<BagDir> bagdirs(dirs.size());
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (size_t i = 0; i < dirs.size(); ++i)
    if (listbags(dirs[i].c_str(), &bagdirs[i], &seen) < 0)
      return 1;

  Bags b;
  b.report = report.get();
  for (BagDir &d : bagdirs)
    for (const std::string &name : d.names)
      handle(*run, b, d, name);
  if (run->link.sockt() >= 0)
    quit(*run, b);
  for (const BagDir &d : bagdirs)
    if (d.changed)
      syncdir(b, d);
  // As with send, a reader that went away changes nothing in the outcome.
  fprintf(b.report, "%d delivered, %d kept, %d refused, %d skipped\n", b.delivered, b.kept, b.refused, b.skipped);
  return b.kept > 0 || b.failed || b.outofstep ? 1 : 0;
}
