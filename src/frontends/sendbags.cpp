#include "sendbags.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "ascii.h"
#include "bagfile.h"
#include "bagmail.h"
#include "clientlib.h"
#include "errprefix.h"
#include "failure.h"
#include "files.h"
#include "maillog.h"
#include "message.h"
#include "report.h"
#include "run.h"
#include "setup.h"
#include "texts.h"
#include "address.h"
#include "transaction.h"
#include "window.h"

namespace {

// One directory's bags, as listed at the start.
struct BagDir {
  std::string dir;     // as given
  std::string prefix;  // the directory text with one separator after it
  std::vector<std::string> names;
  bool changed = false;  // a bag was removed or renamed: fsync at the end
};

// A line about a bag settled behind bags in flight, held back until their
// lines are said.
struct HeldLine {
  std::string path, verdict, reason;
};

// A bag in flight, its lock held until its replies are read, with the lines
// held behind it.
struct WindowEntry {
  BagDir *dir = nullptr;
  std::string path;
  UniqueFd lock;
  std::vector<HeldLine> lines;
};

// The run's own state beside the session's Run.
struct Bags {
  FILE *report = nullptr;      // the original standard output
  const char *host = nullptr;  // the relay, once named
  bool session = false;        // the session was opened
  bool over = false;           // no more deliveries this run: the rest stay
  bool failed = false;         // a bag or a directory could not be updated
  bool outofstep = false;      // the relay's replies were found out of step
  bool begun = false;          // a transaction on the session may be open: the next goes after RSET
  bool open = false;           // the window's last transaction may still be open: RSET first
  Window window;               // the transactions in flight
  std::vector<std::unique_ptr<WindowEntry>> flight;  // their bags, oldest first
  int delivered = 0, kept = 0, refused = 0, skipped = 0;
  std::map<std::string, std::string> to;  // each bag's address, by its path, for the log
};

enum class Outcome { kDelivered, kKept, kRefused };
constexpr const char *kLogStatus[] = {"sent", "deferred", "bounced"};  // each Outcome in the mail log

void say(Bags &b, const std::string &path, const char *verdict, const std::string &reason) {
  if (!b.flight.empty()) {
    b.flight.back()->lines.push_back({path, verdict, reason});  // the lines keep the bags' order
    return;
  }
  fprintf(b.report, text::kBagLine, printable(path).c_str(), verdict, reason.empty() ? "" : ": ",
          reason.c_str());
}

std::string errtext(const char *what) { return std::string(what) + ": " + strerror(errno); }

// Says why the dialogue ended, as send does, and closes the link: the run
// delivers no more.
void endrun(Bags &b, Run &run, const Failure &f) {
  reportfailure(f, run.link, b.host);
  b.over = true;
  b.outofstep = b.outofstep || run.link.wasoutofstep;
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
  if (Failure f = resetsession(run.link))
    endrun(b, run, f);
  return !b.outofstep;
}

Outcome outcome(const Told &t) {
  return t.bag == BagFate::kRemoved ? Outcome::kDelivered : t.bag == BagFate::kRenamed ? Outcome::kRefused
                                                                                       : Outcome::kKept;
}

// Does what the table says of the bag's failure t to the session: the
// link ended or reset, the run over. The bag's fate, and its reason in
// *why: a refusal that RSET found out of step may not have been this bag's.
Outcome applytold(Run &run, Bags &b, const Failure &f, const Told &t, std::string *why) {
  *why = t.reason;
  tell(t, f, run.link);
  b.over = b.over || t.over;
  b.outofstep = b.outofstep || run.link.wasoutofstep;
  if (t.end == LinkEnd::kReset && !reset(run, b)) {
    *why = text::kBagOutOfStep;
    return Outcome::kKept;
  }
  return outcome(t);
}

// The bag's fate from its transaction, sent alone: the session carries on
// after a refusal once RSET has gone out in step, and ends after a failure.
// *why as conclude takes it.
Outcome verdict(Run &run, Bags &b, const Failure &f, const std::vector<Verdict> &verdicts, std::string *why) {
  Failure r = f || verdicts[0].accepted ? f : refused(Phase::kRcpt, verdicts[0].reply);
  Outcome o = applytold(run, b, r, told(r, FrontEnd::kSendbags, b.host), why);
  if (!r)
    *why = verdicts[0].text;  // for the log: a delivered bag's line says none
  return o;
}

void refuse(Bags &b, BagDir &d, const std::string &path, const std::string &why) {
  ++b.refused;
  std::string bad;
  if (renametobad(path, &bad) == 0) {
    d.changed = true;
    say(b, path, text::kBagRefused, why);
    return;
  }
  int err = errno;
  b.failed = true;
  say(b, path, text::kBagRefused, formatted(text::kBagNotRenamed, why.c_str(), printable(bad).c_str(), strerror(err)));
}

// What comes of a bag after its transaction; why is its line's reason, or
// for one delivered the relay's reply to its text, for the log alone.
void conclude(Bags &b, BagDir &d, const std::string &path, Outcome outcome, const std::string &why) {
  logbag(path, b.to[path], b.host, kLogStatus[static_cast<int>(outcome)], why);
  switch (outcome) {
    case Outcome::kDelivered:
      ++b.delivered;
      if (unlink(path.c_str()) == 0) {
        d.changed = true;
        say(b, path, text::kBagDelivered, "");
      } else {
        b.failed = true;  // it would go out again next run
        say(b, path, text::kBagDelivered, errtext(text::kBagNotRemoved));
      }
      break;
    case Outcome::kRefused:
      refuse(b, d, path, why);
      break;
    case Outcome::kKept:
      ++b.kept;
      say(b, path, text::kBagKept, why);
      break;
  }
}

// A windowed bag's fate from its replies. Each transaction began with RSET
// (or began the session), so a refusal changes nothing for the others;
// the session carries on unless the relay refused the null sender or RSET,
// which it would for every bag. *why as conclude takes it.
Outcome windowverdict(Bags &b, const Failure &f, const std::vector<Verdict> &verdicts, std::string *why) {
  Failure r = f || verdicts[0].accepted ? f : refused(Phase::kRcpt, verdicts[0].reply);
  Told t = told(r, FrontEnd::kSendbags, b.host, BagPlace::kWindow);
  *why = r ? t.reason : verdicts[0].text;  // for the log: a delivered bag's line says none
  b.over = b.over || t.over;
  return outcome(t);
}

// A windowed bag's fate once the window settled its transaction (how, f,
// verdicts as it tells them); *why as conclude takes it.
Outcome windowfate(Bags &b, Settled how, const Failure &f, const std::vector<Verdict> &verdicts, std::string *why) {
  if (how == Settled::kStands || how == Settled::kClosedAtRset)
    return windowverdict(b, f, verdicts, why);
  BagPlace place = how == Settled::kOutOfStep ? BagPlace::kWindow
                   : how == Settled::kCutShort ? BagPlace::kAlone
                                               : BagPlace::kBehind;
  *why = how == Settled::kClosedBefore ? text::kBagClosedBefore : told(f, FrontEnd::kSendbags, b.host, place).reason;
  return Outcome::kKept;
}

// Reads the replies of the window's transactions and decides each bag's
// fate as the window settles it: a reply out of step can neither remove nor
// rename a bag. A reply that never came, or one out of step, ends the run.
// The lines keep the bags' order.
void drainbags(Run &run, Bags &b) {
  if (b.flight.empty())
    return;
  std::vector<std::unique_ptr<WindowEntry>> flight = std::move(b.flight);
  b.flight.clear();  // the lines are said now
  bool last = false;  // the last one decided was delivered
  auto record = [&](size_t i, Settled how, const Failure &f, const std::vector<Verdict> &verdicts) {
    WindowEntry &bag = *flight[i];
    std::string reason;
    Outcome fate = windowfate(b, how, f, verdicts, &reason);
    conclude(b, *bag.dir, bag.path, fate, reason);
    last = fate == Outcome::kDelivered;
    for (const HeldLine &line : bag.lines)
      say(b, line.path, line.verdict.c_str(), line.reason);
    return last;
  };
  WindowEnd end = b.window.drain(run.link, record);
  b.open = !last;
  b.begun = b.open;  // after a verdict, the next transaction needs no RSET
  if (end.stop.fault == Fault::kOutOfStep || (!end.stop && end.after)) {
    endrun(b, run, end.stop ? end.stop : end.after);
    b.outofstep = true;
  } else if (end.stop) {
    endrun(b, run, end.stop);
  }
}

// The bag's transaction into the window, which is drained when full. A bag
// that cannot go settles behind those in flight, or after them when its
// failure ends the session.
void enqueue(Run &run, Bags &b, std::unique_ptr<WindowEntry> &bag, BagMail &m) {
  Failure f = b.window.send(run.link, b.host, m.e, m.text, b.begun);
  if (f) {
    Told t = told(f, FrontEnd::kSendbags, b.host);
    if (t.end != LinkEnd::kOpen || t.over)
      drainbags(run, b);  // the session ends: the replies in flight first
    std::string why;
    conclude(b, *bag->dir, bag->path, applytold(run, b, f, t, &why), why);
    return;
  }
  b.begun = true;
  b.flight.push_back(std::move(bag));
  if (b.window.full())
    drainbags(run, b);
}

// Locks the bag and reads its header into *h: false when it is not to go,
// its line said (gone already, skipped, or refused as malformed).
bool claim(Bags &b, WindowEntry &bag, BagHeader *h) {
  const std::string &path = bag.path;
  std::string head, why;
  unsigned long long size = 0;
  int claimed = claimbag(path, &bag.lock, &head, &size, &why);
  if (claimed == 0)
    return false;
  if (claimed < 0) {
    ++b.skipped;
    say(b, path, text::kBagSkipped, why);
    return false;
  }
  if (parsebagheader(head.data(), head.size(), size, h, &why) < 0) {
    refuse(b, *bag.dir, path, formatted(text::kBagMalformed, why.c_str()));
    return false;
  }
  b.to[path] = h->address;
  // An address that could end RCPT TO's brackets early never goes out.
  if (const char *fault = addressfault(h->address)) {
    ++b.skipped;
    say(b, path, text::kBagSkipped, formatted(text::kBagAddressFault, fault));
    return false;
  }
  return true;
}

// The bag's transaction sent alone: the window's replies first, and its
// last transaction ended.
void sendalone(Run &run, Bags &b, BagDir &d, const std::string &path, BagMail &m) {
  drainbags(run, b);
  if (b.open && !b.over) {
    b.open = false;
    reset(run, b);
  }
  if (b.over) {
    ++b.kept;
    say(b, path, text::kBagKept, text::kBagNotTried);
    return;
  }
  b.begun = true;
  std::vector<Verdict> verdicts;
  std::string why;
  Failure f = mailtransaction(run.link, b.host, m.e, m.text, &verdicts);
  conclude(b, d, path, verdict(run, b, f, verdicts, &why), why);
  b.begun = false;  // ended with its verdict, or by RSET after a refusal
}

void handle(Run &run, Bags &b, BagDir &d, const std::string &name) {
  std::string path = d.prefix + name;
  if (b.over) {
    ++b.kept;
    say(b, path, text::kBagKept, text::kBagNotTried);
    return;
  }
  auto bag = std::make_unique<WindowEntry>();
  bag->dir = &d;
  bag->path = path;
  BagHeader h;
  if (!claim(b, *bag, &h))
    return;
  // Connected only for the first bag that is sent.
  if (!b.session) {
    if (startsession(run, &b.host) != 0) {
      b.over = true;
      ++b.kept;
      say(b, path, text::kBagKept, text::kBagNoSession);
      return;
    }
    b.session = true;
  }
  std::string why = toolarge(run, h.count);
  if (!why.empty()) {
    refuse(b, d, path, why);
    return;
  }
  BagMail m;
  if (!m.load(run, h, bag->lock.get())) {
    why = formatted(text::kBagUnreadable, strerror(errno));
    drainbags(run, b);
    b.over = true;
    close_server(run.link);
    ++b.kept;
    say(b, path, text::kBagKept, why);
    return;
  }
  if (windowable(run.link, m.e, m.text)) {
    enqueue(run, b, bag, m);
    return;
  }
  sendalone(run, b, d, path, m);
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
    fprintf(stderr, text::kDirectoryError, opened, strerror(errno));
    return -1;
  }
  // Named twice, a bag kept after a 4xx would be tried twice in one run.
  std::pair<dev_t, ino_t> id(st.st_dev, st.st_ino);
  if (std::find(seen->begin(), seen->end(), id) != seen->end())
    return 0;
  seen->push_back(id);
  if (bagnames(list.get(), &d->names) != 0) {
    fprintf(stderr, text::kDirectoryError, opened, strerror(errno));
    return -1;
  }
  // Checked now: a delivered bag that cannot be removed would go out again.
  if (!d->names.empty() && faccessat(AT_FDCWD, opened, W_OK | X_OK, AT_EACCESS) != 0) {
    fprintf(stderr, text::kBagsNotRemovable, opened, strerror(errno));
    return -1;
  }
  return 0;
}

// The removals and renames made durable.
void syncdir(Bags &b, const BagDir &d) {
  const char *opened = d.dir.empty() ? "." : d.dir.c_str();
  UniqueFd fd(open(opened, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || fsync(fd.get()) != 0) {
    fprintf(stderr, text::kCannotFlushDirectory, opened, strerror(errno));
    b.failed = true;
  }
}

}  // namespace

int deliverbags(const BagsRun &r, FILE *report) {
  auto run = std::make_unique<Run>();
  if (!r.transcript)
    run->link.out = run->link.log = nullptr;
  else if (dialoguestream() != nullptr)  // under sendmail -q -v
    run->link.out = run->link.log = dialoguestream();
  if (r.config.size() >= static_cast<size_t>(kTextSize)) {
    printf(text::kConfigPathTooLong, kTextSize - 1);
    return 1;
  }
  strcpy(run->configfile, r.config.c_str());
  if (run->configfile[0] != '\0' && !useconfig(*run, false, nullptr, r.transcript))
    return 1;
  openmaillog(r.forsendmail ? "sendmail" : "sendbags", run->account, r.forsendmail);
  gethostname(run->host_name, sizeof run->host_name);
  run->host_name[sizeof run->host_name - 1] = '\0';

  std::vector<BagDir> bagdirs(r.dirs.size());
  std::vector<std::pair<dev_t, ino_t>> seen;
  for (size_t i = 0; i < r.dirs.size(); ++i)
    if (listbags(r.dirs[i].c_str(), &bagdirs[i], &seen) < 0)
      return 1;

  Bags b;
  b.report = report;
  for (BagDir &d : bagdirs)
    for (const std::string &name : d.names)
      handle(*run, b, d, name);
  drainbags(*run, b);
  if (run->link.sockt() >= 0)
    quit(*run, b);
  for (const BagDir &d : bagdirs)
    if (d.changed)
      syncdir(b, d);
  // As with send, a reader that went away changes nothing in the outcome.
  fprintf(b.report, text::kBagCounts, b.delivered, b.kept, b.refused, b.skipped);
  return b.kept > 0 || b.failed || b.outofstep ? 1 : 0;
}

