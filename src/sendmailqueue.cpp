#include "sendmailqueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "notice.h"
#include "queuedirs.h"
#include "queuefile.h"
#include "report.h"
#include "run.h"
#include "sendmailfiles.h"
#include "sendmailopts.h"
#include "setup.h"
#include "spool.h"
#include "account.h"
#include "aliases.h"
#include "localname.h"
#include "texts.h"
#include "timestamp.h"
#include "transaction.h"
#include "window.h"

namespace {

// A relay's text as one line of a queue file, which holds no line breaks
// and no NUL.
std::string oneline(std::string r) {
  for (char &c : r)
    if (c == '\n' || c == '\r' || c == '\0')
      c = ' ';
  return r;
}

// A told line without its prefix and its line break: a reason.
std::string reasonof(const Told &t) {
  std::string r = t.err.empty() ? t.out : t.err;
  if (r.compare(0, 10, "sendmail: ") == 0)
    r.erase(0, 10);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
    r.pop_back();
  return oneline(r);
}

// The account a queued message goes through: the one it names, else the
// one its sender chooses (the spool's files may name none).
const Account *accountof(const Config &config, const QueuedMessage &m) {
  std::string error;
  if (!m.account.empty())
    return accountnamed(config, m.account.c_str(), &error);
  return chooseaccount(config, m.sendergiven ? m.sender : "", &error);
}

// A configuration path that names the same file from any directory:
// sendmail -q seldom runs where the message was queued.
std::string absolute(const char *path) {
  char cwd[4096];
  if (path[0] == '/' || path[0] == '\0' || getcwd(cwd, sizeof cwd) == nullptr)
    return path;
  return std::string(cwd) + "/" + path;
}

bool mine(const Run &run, const QueuedMessage &m) {
  return run.account != nullptr && m.config == absolute(run.configfile) && accountof(run.config, m) == run.account;
}

// The notice's copy of a text not sent now, read as the first try reads
// one: bounded, and without the Bcc fields the text loses.
void copyof(const QueuedMessage &m, int fd, MessageCopy *copy) {
  File in(preadstream(fd, m.textat));
  if (!in)
    return;
  HeaderRules rules{m.from, m.replacefrom, m.date, m.msgid, m.removebcc};
  sendtext(in.get(), nullptr, "\n", *copy, &rules);
}

// The notice for the refused, stored as a bag for sendmail -q (or sendbags);
// its copy the one taken as the text went (sent), as on the first try.
void notice(const Run &run, const QueuedMessage &m, int fd, const std::vector<recipient> &refused,
            const MessageCopy *sent = nullptr) {
  if (m.sender.empty() || refused.empty())
    return;  // from the null sender, a notice would go to nobody
  auto n = std::make_unique<Run>();
  snprintf(n->whofrom, sizeof n->whofrom, "%s", m.sender.c_str());
  snprintf(n->host_name, sizeof n->host_name, "%s", run.host_name);
  n->maildomain = run.maildomain;
  n->account = run.account;
  n->rfc5322dates = true;
  n->whoto = refused;
  std::string bags = bagdir();
  snprintf(n->bagdir, sizeof n->bagdir, "%s", bags.c_str());
  makedirs(bags);
  if (sent != nullptr && sent->copylen > 0)
    n->copy = *sent;
  else
    copyof(m, fd, &n->copy);
  writebounce(*n);
  n->account = nullptr;
}

long lifetime(const Run &run) { return run.account != nullptr ? run.account->queue_lifetime : 5 * 86400; }

// The next try: no later than the end of the message's lifetime, where it
// expires, and not an hour past it.
long long nexttry(const Run &run, const QueuedMessage &m, long long now) {
  return std::min(now + retryafter(m.tries), m.created + lifetime(run));
}

// The outcome of one try recorded: the file goes when none is left. With
// held, the new file stays open there, locked, with m's offsets.
void record(const Run &run, const QueueDir &qd, QueuedMessage &m, int fd, const std::vector<std::string> &left,
            bool tried = true, UniqueFd *held = nullptr) {
  const std::string &dir = qd.path;
  std::string path = dir + "/" + m.id;
  if (left.empty()) {
    if (unlink(path.c_str()) != 0)
      sendmailsay("cannot remove %s: %s", path.c_str(), strerror(errno));
    return;
  }
  m.recipients = left;
  if (tried)
    m.next = nexttry(run, m, time(nullptr));
  UniqueFd keep;
  struct stat like;
  if (writequeued(dir, m, fd, m.textat, &keep, qd.spool && fstat(fd, &like) == 0 ? &like : nullptr) != 0)
    fprintf(stderr, text::kSmQueueNotKept, path.c_str(), strerror(errno));
  else if (held != nullptr)
    held->reset(keep.release());
}

// A queued message ready to go: its envelope and its text, read from its
// own descriptor (which holds the file's lock) from the text's start.
struct Outgoing {
  QueueDir dir;  // a copy: the window outlives the listing of the queues
  QueuedMessage m;
  UniqueFd fd;
  Envelope e;
  HeaderRules rules;
  File in;
  MessageCopy copy;
  TextSource text;
  Ahead ahead;

  bool open(const QueueDir &d, const QueuedMessage &queued, int from) {
    dir = d;
    m = queued;
    fd.reset(fcntl(from, F_DUPFD_CLOEXEC, 0));
    // In the spool, what its owner adds behind the checked size never goes.
    if (fd.get() >= 0)
      in = preadstream(fd.get(), m.textat, dir.spool ? m.size : -1);
    if (!in)
      return false;
    e.sender = m.sender;
    e.extended = true;
    e.after = Envelope::kMore;
    e.ret = m.ret;
    e.envid = m.envid;
    e.body = m.body;
    for (const std::string &r : m.recipients) {
      e.recipients.push_back(queuedaddress(r));
      e.notify = queuednotify(r);
    }
    rules = {m.from, m.replacefrom, m.date, m.msgid, m.removebcc};
    text.in = in.get();
    int at = fd.get();
    off_t textat = m.textat;
    text.size = [at, textat](const WireCount &how) { return wiresizeat(at, textat, how); };
    text.received = m.received.c_str();
    text.rules = &rules;
    text.copy = &copy;
    return true;
  }
};

// A try's outcome recorded: each recipient's 250 or 5xx done (the 5xx in a
// notice), the rest left for the next try. With kept, it all waits,
// whatever f.
void settle(Run &run, const char *host, Outgoing &o, const Failure &f, const std::vector<Verdict> &verdicts,
            bool kept = false) {
  QueuedMessage &m = o.m;
  ++m.tries;
  std::vector<std::string> left;
  std::vector<recipient> refused;
  Told t = told(f, FrontEnd::kSendmail, host);
  // A text that could not be read this time may be read the next.
  bool later = kept || f.unreadable || (f && t.status == sysexits::kTempFail);
  for (size_t i = 0; i < m.recipients.size(); ++i) {
    const Verdict v = i < verdicts.size() ? verdicts[i] : Verdict{};
    const std::string &reply = f && !later && v.accepted ? f.reply : v.reply;
    if (later || (!v.accepted && reply.compare(0, 1, "5") != 0)) {
      left.push_back(m.recipients[i]);
    } else if (!v.accepted || f) {
      refused.push_back({queuedaddress(m.recipients[i]), 0, reply.substr(0, kTextSize - 1)});
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + oneline(reply));
    } else {
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + oneline(reply));
    }
    if (!later && !v.accepted && !reply.empty() && reply[0] != '5')
      m.reason = oneline(reply);
  }
  if (later)
    m.reason = reasonof(t);
  notice(run, m, o.fd.get(), refused, &o.copy);
  record(run, o.dir, m, o.fd.get(), left);
}

// Whether the session goes on after f, said as the queue says it: quietly,
// the line being the file's reason; *ended says why, when the link was lost.
bool goeson(Run &run, const char *host, const Failure &f, std::string *ended) {
  if (!f)
    return true;
  LinkEnd end;
  std::string why = quietend(f, host, run.link, &end);
  bool on = end == LinkEnd::kOpen || end == LinkEnd::kReset;
  // The relay's own answer is the file's to keep; a link lost is the run's to say.
  if (!on && (f.fault == Fault::kLost || f.fault == Fault::kTimedOut))
    *ended = why;
  return on;
}

// The queued messages of a session: each alone, or pipelined in a window
// of transactions, RSET before each but a session's first.
struct Flush {
  Run &run;
  const char *host;
  bool begun;  // a transaction went on this session
  bool open = true;
  std::string ended;  // why the session ended, when a failure ended it
  std::vector<std::unique_ptr<Outgoing>> flight;

  // Reads the window's replies, then settles each in order, once nothing
  // stray waits behind the last: a reply out of step decides nothing. A
  // reply that never came leaves it and those behind it queued.
  void drain() {
    if (flight.empty())
      return;
    std::vector<std::pair<Failure, std::vector<Verdict>>> replies;
    Failure stop;
    for (const auto &o : flight) {
      std::vector<Verdict> verdicts;
      Failure f = collecttransaction(run.link, o->ahead, &verdicts);
      bool lost = f.fault == Fault::kLost || f.fault == Fault::kTimedOut;
      replies.emplace_back(f, std::move(verdicts));
      if (lost || run.link.lost() == SockStream::kClosing) {
        stop = f;
        break;
      }
    }
    Failure late = endwindow(run.link);
    bool lost = stop && (stop.fault == Fault::kLost || stop.fault == Fault::kTimedOut);
    for (size_t i = 0; i < flight.size(); ++i) {
      // Out of step, or no reply for it: it waits for another try.
      bool answered = !late && i < replies.size() && !(lost && i + 1 == replies.size());
      if (answered)
        settle(run, host, *flight[i], replies[i].first, replies[i].second);
      else
        settle(run, host, *flight[i], late ? late : stop, {}, true);
    }
    flight.clear();
    if (Failure end = late ? late : stop) {  // the session is over
      goeson(run, host, end, &ended);
      open = false;
    }
  }

  void send(std::unique_ptr<Outgoing> o) {
    if (windowable(run.link, o->e, o->text)) {
      if (Failure f = queuetransaction(run.link, host, o->e, o->text, begun, &o->ahead)) {
        drain();
        settle(run, host, *o, f, {});
        open = open && goeson(run, host, f, &ended);
        return;
      }
      begun = true;
      flight.push_back(std::move(o));
      if (flight.size() == kWindowMax)
        drain();
      return;
    }
    drain();
    if (!open)
      return;
    if (begun) {
      if (Failure f = resetsession(run.link)) {
        open = goeson(run, host, f, &ended);
        return;
      }
    }
    std::vector<Verdict> verdicts;
    Failure f = mailtransaction(run.link, host, o->e, o->text, &verdicts);
    begun = true;
    settle(run, host, *o, f, verdicts);
    open = goeson(run, host, f, &ended);
  }
};

// Gone beyond queue_lifetime: a notice for its sender, and the file goes.
bool expired(const Run &run, const QueueDir &dir, QueuedMessage &m, int fd, long long now) {
  if (now - m.created < lifetime(run))
    return false;
  std::vector<recipient> refused;
  std::string why = formatted(text::kSmQueueExpired, m.reason.c_str());
  for (const std::string &r : m.recipients)
    refused.push_back({queuedaddress(r), 0, why.substr(0, kTextSize - 1)});
  notice(run, m, fd, refused);
  record(run, dir, m, fd, {});
  return true;
}

// A spooled message's first pickup: its sender (the login at the mail
// domain when none was given), its local recipients mapped, and the header
// completion every try sends, recorded before anything goes. false when
// it cannot go now.
bool pickup(Run &run, const QueueDir &qd, QueuedMessage &m, int fd, UniqueFd *held) {
  if (!qd.spool || (m.sendergiven && !m.received.empty()))
    return true;
  const Account &a = *run.account;
  if (!m.sendergiven) {
    const struct passwd *pw = getpwuid(static_cast<uid_t>(m.uid));
    std::string domain = domainof(a.from);
    if (domain.empty() || frompattern(domain))
      domain = run.maildomain;
    m.sender = std::string(pw != nullptr ? pw->pw_name : std::to_string(m.uid).c_str()) + "@" + domain;
    m.sendergiven = true;
  }
  if (!a.aliases.empty()) {
    Aliases aliases;
    std::string error;
    if (readaliases(a.aliases, &aliases, &error) < 0) {
      sendmailsay("%s", error.c_str());
      return false;
    }
    std::vector<std::string> mapped;
    for (const std::string &r : m.recipients) {
      std::vector<std::string> to;
      if (expand(aliases, queuedaddress(r), &to) < 0)
        return false;
      for (const std::string &t : to)
        mapped.push_back(queuedentry(queuednotify(r), t));
    }
    m.recipients = mapped;
  }
  m.account = a.name;
  // The account's DSN wishes where the caller gave none, as a run with the
  // file would have them.
  if (m.ret.empty())
    m.ret = a.dsn_return;
  if (!a.dsn_notify.empty())
    for (std::string &r : m.recipients)
      if (queuednotify(r).empty())
        r = queuedentry(a.dsn_notify, queuedaddress(r));
  HeaderRules rules = headerrules(run);
  m.from = a.set_from_header == 0 ? ""
           : m.fullname.empty()   ? "From: " + m.sender
                                  : "From: " + displayfrom(m.fullname, m.sender);
  m.replacefrom = rules.replacefrom;
  m.date = a.set_date_header ? "Date: " + rfc5322date(static_cast<time_t>(m.created)) : "";
  m.msgid = rules.msgid;
  m.removebcc = a.remove_bcc_headers;
  m.received = receivedline(run.host_name, true);
  // The new file, still locked, is the one that goes: its text sits after
  // the longer envelope. Unrecorded, it waits: a later try would differ.
  record(run, qd, m, fd, m.recipients, false, held);
  return held->get() >= 0;
}

// The queue's record of the run's message for the recipients to, after a
// first try that failed for now (why).
QueuedMessage firstrecord(const Run &run, const FirstTry &first, const std::vector<std::string> &to,
                          const std::string &why) {
  QueuedMessage m;
  m.created = time(nullptr);
  m.tries = 1;
  m.next = nexttry(run, m, m.created);
  m.reason = why;
  m.config = absolute(run.configfile);
  m.account = run.account->name;
  m.sender = run.whofrom;
  m.envid = first.envid;
  m.ret = first.ret;
  m.body = first.body;
  for (const std::string &r : to)
    m.recipients.push_back(queuedentry(first.notify, r));
  m.received = first.received;
  m.from = first.rules.from;
  m.replacefrom = first.rules.replacefrom;
  m.date = first.rules.date;
  m.msgid = first.rules.msgid;
  m.removebcc = first.rules.removebcc;
  return m;
}

}  // namespace

std::string quietend(const Failure &f, const char *host, Link &link, LinkEnd *end) {
  Told t = told(f, FrontEnd::kSendmail, host);
  std::string why = reasonof(t);
  t.err.clear();
  t.out.clear();
  tell(t, f, link);
  if (end != nullptr)
    *end = t.end;
  return why;
}

int queuemessage(const Run &run, const FirstTry &first, int fd, const std::vector<std::string> &to,
                 const std::string &why) {
  QueuedMessage m = firstrecord(run, first, to, why);
  // A message for the system's file waits in the system spool, through its
  // helper even for root: the spool has one writer.
  if (strcmp(run.configfile, kSystemConfig) == 0) {
    std::string id;
    if (int status = droptospool(m, fd, &id)) {
      fprintf(stderr, text::kSmNotSpooled, why.c_str());
      return status;
    }
    fprintf(stderr, text::kSmSpooled, why.c_str(), id.c_str(), kSpoolDir);
    return 0;
  }
  std::string dir = queuedir();
  if (dir.empty() || writequeued(dir, m, fd, 0) != 0) {
    fprintf(stderr, text::kSmNotQueued, why.c_str(), dir.empty() ? "$XDG_STATE_HOME/send/queue" : dir.c_str(),
            dir.empty() ? "no absolute HOME" : strerror(errno));
    return sysexits::kTempFail;
  }
  fprintf(stderr, text::kSmQueued, why.c_str(), m.id.c_str(), queuetime(m.next).c_str());
  return 0;
}

bool queuedue() {
  bool found = false;
  eachdue([&](const QueueDir &, const QueuedMessage &, int, long long) { return !(found = true); });
  return found;
}

bool queuewaits(const Run &run) {
  bool found = false;
  eachdue([&](const QueueDir &, const QueuedMessage &m, int, long long) { return !(found = mine(run, m)); });
  return found;
}

bool deliverqueued(Run &run, const char *host, const QueueBound &bound, bool begun, std::string *ended) {
  Flush flush{run, host, begun, true, {}, {}};
  size_t tried = 0;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(bound.seconds);
  eachdue([&](const QueueDir &dir, QueuedMessage &m, int fd, long long now) {
    if (bound.seconds > 0 && std::chrono::steady_clock::now() >= until)
      return false;
    if (!mine(run, m) || !lockedhere(dir.path + "/" + m.id, fd))
      return true;
    UniqueFd held;
    if (expired(run, dir, m, fd, now) || !pickup(run, dir, m, fd, &held))
      return true;
    auto o = std::make_unique<Outgoing>();
    if (!o->open(dir, m, held.get() >= 0 ? held.get() : fd))
      return true;
    flush.send(std::move(o));
    return flush.open && ++tried < bound.most;
  });
  flush.drain();
  if (ended != nullptr)
    *ended = flush.ended;
  return flush.open;
}

void queuenoconnection(Run &run, const std::string &why) {
  eachdue([&](const QueueDir &dir, QueuedMessage &m, int fd, long long now) {
    // A relay down for good must not keep a message past its lifetime.
    if (mine(run, m) && lockedhere(dir.path + "/" + m.id, fd) && !expired(run, dir, m, fd, now)) {
      ++m.tries;
      m.reason = why;
      record(run, dir, m, fd, m.recipients);
    }
    return true;
  });
}

bool nextqueuegroup(std::vector<std::string> *done, QueueGroup *group) {
  bool found = false;
  eachdue([&](const QueueDir &, const QueuedMessage &m, int, long long) {
    // Without an account named, the sender chooses it.
    std::string key = m.config + "\n" + m.account;
    if (m.account.empty())
      key += "\n" + (m.sendergiven ? m.sender : std::string("\1"));
    for (const std::string &d : *done)
      if (d == key)
        return true;
    *group = {m.config, m.account, m.sender, m.sendergiven};
    done->push_back(key);
    found = true;
    return false;
  });
  return found;
}
