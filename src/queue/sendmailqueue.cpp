#include "sendmailqueue.h"

#include <cerrno>
#include <cstring>
#include <chrono>
#include <algorithm>
#include <map>
#include <set>
#include <ctime>
#include <memory>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "maillog.h"
#include "queuelog.h"
#include "queuedirs.h"
#include "userqueues.h"
#include "queuefile.h"
#include "queuetry.h"
#include "relay.h"
#include "spool.h"
#include "account.h"
#include "aliases.h"
#include "ascii.h"
#include "localname.h"
#include "displayname.h"
#include "notice.h"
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

bool mine(const Relay &run, const QueuedMessage &m) {
  return run.account != nullptr && m.config == absolutepath(run.configfile) && accountof(run.config, m) == run.account;
}

// A spool file's owner as a sender: the login at the domain of the
// account's from, else at the mail domain.
std::string owneraddress(const Relay &run, long long uid) {
  const struct passwd *pw = getpwuid(static_cast<uid_t>(uid));
  std::string domain = run.account != nullptr ? domainof(run.account->from) : "";
  if (domain.empty() || frompattern(domain))
    domain = run.maildomain;
  return std::string(pw != nullptr ? pw->pw_name : std::to_string(uid).c_str()) + "@" + domain;
}

// The sender of a spool file whose Uid gives none: the login at the
// mail domain.
std::string loginsender(const Relay &run, const QueuedMessage &m) { return owneraddress(run, m.uid); }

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
std::string spoolmsgid(const Relay &run, const QueuedMessage &m) {
  const Account &a = *run.account;
  if (!a.set_msgid_header)
    return "";
  bool atom = !m.id.empty() && m.id.front() != '.' && m.id.back() != '.';
  for (char c : m.id)
    atom = atom && (c == '.' || isatext(static_cast<unsigned char>(c)));
  if (!atom)
    return headerrules(run, "").msgid;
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
      sendmailsay(text::kSmSaid, error.c_str());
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
bool pickup(Relay &run, const QueueDir &qd, QueuedMessage &m) {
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

// The queue's record of the run's message for the recipients left, after a
// first try that failed for now.
QueuedMessage firstrecord(const Relay &run, const FirstTry &first, const Putoff &left) {
  QueuedMessage m;
  m.created = time(nullptr);
  m.tries = 1;
  m.next = nexttry(run, m, m.created);
  m.reason = left.why;
  m.config = absolutepath(run.configfile);
  m.account = run.account->name;
  m.sender = left.sender;
  m.envid = first.envid;
  m.ret = first.ret;
  m.body = first.body;
  for (const std::string &r : left.to)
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

int queuemessage(const Relay &run, const FirstTry &first, const Putoff &left, int fd) {
  QueuedMessage m = firstrecord(run, first, left);
  const std::string &why = left.why;
  const char *host = run.link.host.c_str();
  bool verbose = run.link.log != nullptr;  // -v: queued is said, in one line
  // A message for the system's file waits in the system spool, through its
  // helper even for root: the spool has one writer.
  if (strcmp(run.configfile, kSystemConfig) == 0) {
    std::string id;
    if (int status = droptospool(m, fd, &id)) {
      logqueued(host, "", left);
      fputs(left.untold.c_str(), stderr);
      fprintf(stderr, text::kSmNotSpooled, why.c_str());
      return status;
    }
    logqueued(host, id, left);
    queuedbythisrun().insert(id);
    if (verbose)
      fprintf(stderr, text::kSmSpooled, why.c_str(), id.c_str(), kSpoolDir);
    return 0;
  }
  std::string dir = queuedir();
  if (dir.empty() || writequeued(dir, m, fd, 0) != 0) {
    int error = errno;
    logqueued(host, "", left);
    fputs(left.untold.c_str(), stderr);
    fprintf(stderr, text::kSmNotQueued, why.c_str(), dir.empty() ? text::kSmQueueDirUnknown : dir.c_str(),
            dir.empty() ? text::kSmNoHome : strerror(error));
    return -1;
  }
  logqueued(host, m.id, left);
  queuedbythisrun().insert(m.id);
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

bool QueueSelect::takes(const QueuedMessage &m, long long now) const {
  if (due && m.next > now)
    return false;
  auto holds = [](const std::vector<std::string> &parts, const std::string &text, bool nocase) {
    for (const std::string &p : parts)
      if (nocase ? strcasestr(text.c_str(), p.c_str()) != nullptr : text.find(p) != std::string::npos)
        return true;
    return parts.empty();
  };
  bool anyto = to.empty();
  for (const std::string &r : m.recipients)
    anyto = anyto || holds(to, queuedaddress(r), true);
  if (!anyto || !holds(ids, m.id, false))
    return false;
  if (from.empty())
    return true;
  // A user's spool file goes from its owner's login, whatever it names.
  std::string sender = m.sendergiven ? m.sender : "";
  if (m.uid > 0) {
    const struct passwd *pw = getpwuid(static_cast<uid_t>(m.uid));
    sender = std::string(pw != nullptr ? pw->pw_name : std::to_string(m.uid).c_str()) + "@";
  }
  return holds(from, sender, true);
}

void queuepass(const QueueSelect &select, QueuePass *pass) {
  long long now = time(nullptr);
  pass->dirs = queuedirs();
  std::map<std::string, size_t> at;  // a group's key, its place
  for (size_t d = 0; d < pass->dirs.size(); ++d) {
    const QueueDir &qd = pass->dirs[d];
    std::vector<std::string> names;
    if (queuednames(qd.path, &names) != 0)
      continue;
    for (const std::string &n : names) {
      QueuedMessage m;
      std::string why;
      {
        UniqueFd fd;  // not held: the group's turn opens it again
        if (readentry(qd, n, &m, &fd, &why) != 0) {
          if (errno != ENOENT)  // gone since the listing: another run took it
            setaside(qd.path + "/" + n, why);
          continue;
        }
      }
      // Without an account named, the sender chooses it.
      std::string key = m.config + "\n" + m.account;
      if (m.account.empty())
        key += "\n" + (m.sendergiven ? m.sender : std::string("\1"));
      auto [it, fresh] = at.emplace(key, pass->groups.size());
      if (fresh)
        pass->groups.push_back({m.config, m.account, m.sender, m.sendergiven, {}});
      pass->groups[it->second].files.push_back({d, n, select.takes(m, now)});
    }
  }
}

bool chosen(const QueueGroup &g) {
  for (const QueuedName &f : g.files)
    if (f.chosen)
      return true;
  return false;
}

namespace {

// Each file of files that mine() takes and this run alone holds, read
// again (another run may have changed it since the pass), until each says
// stop; chosenonly: those chosen alone. Files may be added on the way.
template <typename Each>
void eachheld(const Relay &run, const QueuePass &pass, const std::vector<QueuedName> &files, bool chosenonly,
              Each each) {
  long long now = time(nullptr);
  for (size_t i = 0; i < files.size(); ++i) {
    const QueuedName f = files[i];
    if (chosenonly && !f.chosen)
      continue;
    const QueueDir &dir = pass.dirs[f.dir];
    QueuedMessage m;
    UniqueFd fd;
    std::string why;
    if (readentry(dir, f.name, &m, &fd, &why) != 0 || !mine(run, m) || !lockedhere(dir.path + "/" + f.name, fd.get()))
      continue;
    if (!each(dir, m, fd.get(), now))
      return;
  }
}

// Where in pass the user's own queue is, which takes the notices; -1 when
// it has none.
long owndir(const QueuePass &pass) {
  for (size_t d = 0; d < pass.dirs.size(); ++d)
    if (!pass.dirs[d].spool)
      return static_cast<long>(d);
  return -1;
}

// The files on the open session, within bound; false when it ended. A
// notice of one found expired is queued and goes on the same session.
bool deliverfiles(Relay &run, const char *host, const QueuePass &pass, std::vector<QueuedName> files,
                  bool chosenonly, const QueueBound &bound, bool begun, std::string *ended) {
  Flush flush{run, host, begun, true, {}, {}, false, 1, {}, {}};
  size_t tried = 0;
  long own = owndir(pass);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(bound.seconds);
  eachheld(run, pass, files, chosenonly, [&](const QueueDir &dir, QueuedMessage &m, int fd, long long now) {
    if (bound.seconds > 0 && std::chrono::steady_clock::now() >= until)
      return false;
    if (dir.spool && (m.uid != 0 || !m.sendergiven))
      m.sender = owneraddress(run, m.uid);  // its expiry's notice goes to its owner
    std::string notice;
    if (expired(run, dir, m, fd, now, own >= 0 ? &notice : nullptr)) {
      if (!notice.empty())
        files.push_back({static_cast<size_t>(own), notice, true});
      return true;
    }
    if (!pickup(run, dir, m))
      return true;
    auto o = std::make_unique<Outgoing>();
    if (!o->load(dir, m, fd))
      return true;
    flush.post(std::move(o));
    return flush.open && ++tried < bound.most;
  });
  flush.drainall();
  if (ended != nullptr)
    *ended = flush.ended;
  return flush.open;
}

// The files of the pass that run's configuration and account deliver.
std::vector<QueuedName> minefiles(const Relay &run, const QueuePass &pass) {
  std::vector<QueuedName> files;
  for (const QueueGroup &g : pass.groups) {
    QueuedMessage m;
    m.config = g.config;
    m.account = g.account;
    m.sender = g.sender;
    m.sendergiven = g.sendergiven;
    if (mine(run, m))
      files.insert(files.end(), g.files.begin(), g.files.end());
  }
  return files;
}

}  // namespace

bool queuewaits(const Relay &run) {
  QueuePass pass;
  queuepass({}, &pass);
  return !minefiles(run, pass).empty();
}

bool deliverqueued(Relay &run, const char *host, const QueuePass &pass, const QueueGroup &g, bool along,
                   const QueueBound &bound, std::string *ended) {
  return deliverfiles(run, host, pass, g.files, !along, bound, false, ended);
}

bool deliverqueued(Relay &run, const char *host, const QueueBound &bound, bool begun, std::string *ended) {
  // The relay is up: what waits for the same account goes along, due or not.
  QueuePass pass;
  queuepass({}, &pass);
  std::vector<QueuedName> files = minefiles(run, pass);
  files.erase(std::remove_if(files.begin(), files.end(), [](const QueuedName &f) { return queuedbythisrun().count(f.name); }),
              files.end());
  return deliverfiles(run, host, pass, files, false, bound, begun, ended);
}

void queuenoconnection(Relay &run, const std::string &why, const QueuePass &pass, const QueueGroup &g) {
  eachheld(run, pass, g.files, true, [&](const QueueDir &dir, QueuedMessage &m, int fd, long long now) {
    // A relay down for good must not keep a message past its lifetime.
    if (!expired(run, dir, m, fd, now)) {
      ++m.tries;
      m.reason = why;
      logwaiting(run.link.host.c_str(), m, why);
      recordtry(run, dir, m, fd, m.recipients);
    }
    return true;
  });
}

bool noaccount(const Config &config, const QueueGroup &g) {
  if (g.account.empty())
    return false;
  for (const Account &a : config.accounts)
    if (a.name == g.account)
      return false;
  return true;
}

void queueuntaken(const Relay &run, const QueuePass &pass, const QueueGroup &g, const std::string &why) {
  long long now = time(nullptr);
  for (const QueuedName &f : g.files) {
    if (!f.chosen)
      continue;
    const QueueDir &dir = pass.dirs[f.dir];
    QueuedMessage m;
    UniqueFd fd;
    std::string unread;
    if (readentry(dir, f.name, &m, &fd, &unread) != 0 || !lockedhere(dir.path + "/" + f.name, fd.get()))
      continue;
    // The spool's notices go to the file's owner, whatever sender it names.
    if (dir.spool && (m.uid != 0 || !m.sendergiven))
      m.sender = owneraddress(run, m.uid);
    if (!why.empty()) {
      fprintf(stderr, text::kSmQueueNoticeGoes, dir.path.c_str(), printable(f.name).c_str(), why.c_str(),
              printable(m.sender).c_str());
      refusequeued(run, dir, m, fd.get(), why, "bounced");
    } else {
      expired(run, dir, m, fd.get(), now);
    }
  }
}
