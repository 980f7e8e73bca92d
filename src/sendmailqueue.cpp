#include "sendmailqueue.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <ctime>
#include <memory>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "maillog.h"
#include "queuedirs.h"
#include "userqueues.h"
#include "queuefile.h"
#include "queuetry.h"
#include "run.h"
#include "sendmailfiles.h"
#include "sendmailopts.h"
#include "setup.h"
#include "spool.h"
#include "account.h"
#include "aliases.h"
#include "ascii.h"
#include "localname.h"
#include "texts.h"
#include "timestamp.h"

namespace {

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

// The sender of a spool file whose Uid gives none: the login at the
// mail domain.
std::string loginsender(const Run &run, const QueuedMessage &m) {
  const struct passwd *pw = getpwuid(static_cast<uid_t>(m.uid));
  std::string domain = domainof(run.account->from);
  if (domain.empty() || frompattern(domain))
    domain = run.maildomain;
  return std::string(pw != nullptr ? pw->pw_name : std::to_string(m.uid).c_str()) + "@" + domain;
}

// Whether r is a trace line this host's pickup wrote: "Received: by HOST;
// DATE", and no more. A spool file's owner may have written any other.
bool ourreceived(const std::string &r, const char *host) {
  std::string head = std::string("Received: by ") + host + "; ";
  return r.size() > head.size() && r.compare(0, head.size(), head) == 0 &&
         r.find_first_not_of("0123456789 ,:+-ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", head.size()) ==
             std::string::npos;
}

// The Message-ID of a spool file: made of its queue id, which the helper
// chose and no user may change, so that every try sends the same.
std::string spoolmsgid(const Run &run, const QueuedMessage &m) {
  const Account &a = *run.account;
  if (!a.set_msgid_header)
    return "";
  bool atom = !m.id.empty() && m.id.front() != '.' && m.id.back() != '.';
  for (char c : m.id)
    atom = atom && (c == '.' || isatext(static_cast<unsigned char>(c)));
  if (!atom)
    return headerrules(run).msgid;
  const std::string &domain = !a.domain.empty() ? a.domain : !run.maildomain.empty() ? run.maildomain : run.host_name;
  return "Message-ID: <" + m.id + "@" + domain + ">";
}

// Local recipients mapped, and the account's DSN wishes where the caller
// gave none, as a run with the file would have them. false when the
// aliases cannot be read.
bool mapped(const Account &a, QueuedMessage &m) {
  if (!a.aliases.empty()) {
    Aliases aliases;
    std::string error;
    if (readaliases(a.aliases, &aliases, &error) < 0) {
      sendmailsay("%s", error.c_str());
      return false;
    }
    std::vector<std::string> to;
    for (const std::string &r : m.recipients) {
      std::vector<std::string> each;
      if (expand(aliases, queuedaddress(r), &each) < 0)
        return false;
      for (const std::string &t : each)
        to.push_back(queuedentry(queuednotify(r), t));
    }
    m.recipients = to;
  }
  if (m.ret.empty())
    m.ret = a.dsn_return;
  if (!a.dsn_notify.empty())
    for (std::string &r : m.recipients)
      if (queuednotify(r).empty())
        r = queuedentry(a.dsn_notify, queuedaddress(r));
  return true;
}

// A spool file as it goes now, made in memory and recorded only with the
// try's outcome: a full spool does not stop it, and a try cut short leaves
// the file as it was, to be made the same again. Root's run completed what
// it handed over; of a user's file, what its owner could have written
// since is the account's again at every try: the sender is the owner's
// login, the From, Date, Message-ID and Bcc rules the account's. false
// when it cannot go now.
bool pickup(Run &run, const QueueDir &qd, QueuedMessage &m) {
  // Queued before any connection by a host with no name: the trace line of
  // this, the first try that connects, kept with the try's outcome.
  if (!qd.spool && m.received.empty())
    m.received = receivedline(run.host_name, true);
  if (!qd.spool || (m.uid == 0 && m.sendergiven && !m.received.empty()))
    return true;
  const Account &a = *run.account;
  if (m.uid != 0 || !m.sendergiven)
    m.sender = loginsender(run, m);
  m.sendergiven = true;
  if (!ourreceived(m.received, run.host_name)) {  // its first pickup
    if (!mapped(a, m))
      return false;
    m.account = a.name;
    m.received = receivedline(run.host_name, true);
  }
  m.from = a.set_from_header == 0 ? ""
           : m.fullname.empty()   ? "From: " + m.sender
                                  : "From: " + displayfrom(m.fullname, m.sender);
  m.replacefrom = a.set_from_header == 2;
  m.date = a.set_date_header ? "Date: " + rfc5322date(static_cast<time_t>(m.created)) : "";
  m.msgid = spoolmsgid(run, m);
  m.removebcc = a.remove_bcc_headers;
  return true;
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

int queuemessage(const Run &run, const FirstTry &first, int fd, const std::vector<std::string> &to,
                 const std::string &why) {
  QueuedMessage m = firstrecord(run, first, to, why);
  bool verbose = run.link.log != nullptr;  // -v: queued is said, in one line
  // A message for the system's file waits in the system spool, through its
  // helper even for root: the spool has one writer.
  if (strcmp(run.configfile, kSystemConfig) == 0) {
    std::string id;
    if (int status = droptospool(m, fd, &id)) {
      logqueued(run, "", to, why);
      fputs(run.untold.c_str(), stderr);
      fprintf(stderr, text::kSmNotSpooled, why.c_str());
      return status;
    }
    logqueued(run, id, to, why);
    if (verbose)
      fprintf(stderr, text::kSmSpooled, why.c_str(), id.c_str(), kSpoolDir);
    return 0;
  }
  std::string dir = queuedir();
  if (dir.empty() || writequeued(dir, m, fd, 0) != 0) {
    int error = errno;
    logqueued(run, "", to, why);
    fputs(run.untold.c_str(), stderr);
    fprintf(stderr, text::kSmNotQueued, why.c_str(), dir.empty() ? "$XDG_STATE_HOME/send/queue" : dir.c_str(),
            dir.empty() ? "no absolute HOME" : strerror(error));
    return sysexits::kTempFail;
  }
  logqueued(run, m.id, to, why);
  if (verbose)
    fprintf(stderr, text::kSmQueued, why.c_str(), m.id.c_str(), queuetime(m.next).c_str());
  markwaiting();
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
    if (expired(run, dir, m, fd, now) || !pickup(run, dir, m))
      return true;
    auto o = std::make_unique<Outgoing>();
    if (!o->open(dir, m, fd))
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
      logwaiting(run.link.host.c_str(), m, why);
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
