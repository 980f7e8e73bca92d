#include "sendmailqueue.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "failure.h"
#include "notice.h"
#include "queuefile.h"
#include "report.h"
#include "run.h"
#include "sendmailfiles.h"
#include "texts.h"
#include "timestamp.h"
#include "transaction.h"

namespace {

std::string when(long long t) {
  char out[64];
  time_t at = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&at, &tm);
  strftime(out, sizeof out, "%Y-%m-%d %H:%M:%S UTC", &tm);
  return out;
}

// A told line without its prefix and its line break: a reason.
std::string reasonof(const Told &t) {
  std::string r = t.err.empty() ? t.out : t.err;
  if (r.compare(0, 10, "sendmail: ") == 0)
    r.erase(0, 10);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
    r.pop_back();
  for (char &c : r)
    if (c == '\n' || c == '\r' || c == '\0')
      c = ' ';
  return r;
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
  return run.account != nullptr && m.config == absolute(run.configfile) && m.account == run.account->name;
}

// The file locked for this run alone, and still the one at its name.
bool lockedhere(const std::string &path, int fd) {
  struct stat a, b;
  return flock(fd, LOCK_EX | LOCK_NB) == 0 && fstat(fd, &a) == 0 && stat(path.c_str(), &b) == 0 &&
         a.st_ino == b.st_ino && a.st_dev == b.st_dev;
}

// The notice's copy of a text not sent now, read as the first try reads
// one: bounded, and without the Bcc fields the text loses.
void copyof(const QueuedMessage &m, int fd, MessageCopy *copy) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  File in(own >= 0 && lseek(own, m.textat, SEEK_SET) == m.textat ? fdopen(own, "rb") : nullptr);
  if (!in) {
    if (own >= 0)
      close(own);
    return;
  }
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

// The outcome of one try recorded: the file goes when none is left.
void record(const Run &run, const std::string &dir, QueuedMessage &m, int fd, const std::vector<std::string> &left) {
  std::string path = dir + "/" + m.id;
  if (left.empty()) {
    if (unlink(path.c_str()) != 0)
      sendmailsay("cannot remove %s: %s", path.c_str(), strerror(errno));
    return;
  }
  m.recipients = left;
  m.next = nexttry(run, m, time(nullptr));
  UniqueFd keep;
  if (writequeued(dir, m, fd, m.textat, &keep) != 0)
    fprintf(stderr, text::kSmQueueNotKept, path.c_str(), strerror(errno));
}

// One queued message's transaction; false when the session ended.
bool sendone(Run &run, const char *host, const std::string &dir, QueuedMessage &m, int fd) {
  Envelope e;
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
  HeaderRules rules{m.from, m.replacefrom, m.date, m.msgid, m.removebcc};
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  File in(own >= 0 && lseek(own, m.textat, SEEK_SET) == m.textat ? fdopen(own, "rb") : nullptr);
  if (!in) {
    if (own >= 0)
      close(own);
    return true;
  }
  TextSource text;
  text.in = in.get();
  off_t at = m.textat;
  text.size = [fd, at](const WireCount &how) { return wiresizeat(fd, at, how); };
  text.received = m.received.c_str();
  text.rules = &rules;
  MessageCopy copy;
  text.copy = &copy;
  std::vector<Verdict> verdicts;
  Failure f = mailtransaction(run.link, host, e, text, &verdicts);
  ++m.tries;
  std::vector<std::string> left;
  std::vector<recipient> refused;
  Told t = told(f, FrontEnd::kSendmail, host);
  bool later = f && t.status == sysexits::kTempFail;
  for (size_t i = 0; i < m.recipients.size(); ++i) {
    const Verdict v = i < verdicts.size() ? verdicts[i] : Verdict{};
    const std::string &reply = f && !later && v.accepted ? f.reply : v.reply;
    if (later || (!v.accepted && reply.compare(0, 1, "5") != 0)) {
      left.push_back(m.recipients[i]);
    } else if (!v.accepted || f) {
      refused.push_back({queuedaddress(m.recipients[i]), 0, reply.substr(0, kTextSize - 1)});
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + reply);
    } else {
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + reply);
    }
    if (!later && !v.accepted && !reply.empty() && reply[0] != '5')
      m.reason = reply;
  }
  if (later)
    m.reason = reasonof(t);
  notice(run, m, fd, refused, &copy);
  record(run, dir, m, fd, left);
  if (!f)
    return true;
  t.err.clear();
  t.out.clear();
  tell(t, f, run.link);
  return t.end == LinkEnd::kOpen || t.end == LinkEnd::kReset;
}

// Gone beyond queue_lifetime: a notice for its sender, and the file goes.
bool expired(const Run &run, const std::string &dir, QueuedMessage &m, int fd, long long now) {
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

template <typename Each>
void eachdue(Each each) {
  std::string dir = queuedir();
  std::vector<std::string> names;
  if (dir.empty() || queuednames(dir, &names) != 0)
    return;
  long long now = time(nullptr);
  for (const std::string &n : names) {
    QueuedMessage m;
    UniqueFd fd;
    if (readqueued(dir + "/" + n, &m, &fd) != 0)
      continue;
    if (m.next <= now && !each(dir, m, fd.get(), now))
      return;
  }
}

}  // namespace

std::string queuedir() {
  const char *q = getenv("QUEUE");
  if (q != nullptr && *q != '\0')
    return q;
  const char *state = getenv("XDG_STATE_HOME");
  if (state != nullptr && state[0] == '/')
    return std::string(state) + "/send/queue";
  const char *home = getenv("HOME");
  return home != nullptr && home[0] == '/' ? std::string(home) + "/.local/state/send/queue" : "";
}

int queuemessage(const Run &run, const FirstTry &first, int fd, const std::vector<std::string> &to,
                 const std::string &why) {
  std::string dir = queuedir();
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
  if (dir.empty() || writequeued(dir, m, fd, 0) != 0) {
    fprintf(stderr, text::kSmNotQueued, why.c_str(), dir.empty() ? "$XDG_STATE_HOME/send/queue" : dir.c_str(),
            dir.empty() ? "no absolute HOME" : strerror(errno));
    return sysexits::kTempFail;
  }
  fprintf(stderr, text::kSmQueued, why.c_str(), m.id.c_str(), when(m.next).c_str());
  return 0;
}

bool queuewaits(const Run &run) {
  bool found = false;
  eachdue([&](const std::string &, const QueuedMessage &m, int, long long) { return !(found = mine(run, m)); });
  return found;
}

bool deliverqueued(Run &run, const char *host, size_t most) {
  bool open = true;
  size_t tried = 0;
  eachdue([&](const std::string &dir, QueuedMessage &m, int fd, long long now) {
    if (!mine(run, m) || !lockedhere(dir + "/" + m.id, fd))
      return true;
    if (expired(run, dir, m, fd, now))
      return true;
    open = sendone(run, host, dir, m, fd);
    return open && ++tried < most;
  });
  return open;
}

void queuenoconnection(const Run &run, const std::string &why) {
  eachdue([&](const std::string &dir, QueuedMessage &m, int fd, long long now) {
    // A relay down for good must not keep a message past its lifetime.
    if (mine(run, m) && lockedhere(dir + "/" + m.id, fd) && !expired(run, dir, m, fd, now)) {
      ++m.tries;
      m.reason = why;
      record(run, dir, m, fd, m.recipients);
    }
    return true;
  });
}

bool nextqueuegroup(std::vector<std::pair<std::string, std::string>> *done, std::string *config,
                    std::string *account, std::string *sender) {
  bool found = false;
  eachdue([&](const std::string &, const QueuedMessage &m, int, long long) {
    for (const auto &d : *done)
      if (d.first == m.config && d.second == m.account)
        return true;
    *config = m.config;
    *account = m.account;
    *sender = m.sender;
    done->emplace_back(m.config, m.account);
    found = true;
    return false;
  });
  return found;
}

void listqueue(FILE *listing) {
  std::string dir = queuedir();
  std::vector<std::string> names;
  struct stat st;
  // No queue yet, no lines: one is made only when something waits.
  if (dir.empty() || stat(dir.c_str(), &st) != 0 || queuednames(dir, &names) != 0)
    return;
  long long now = time(nullptr);
  size_t count = 0;
  for (const std::string &n : names) {
    QueuedMessage m;
    UniqueFd fd;
    if (readqueued(dir + "/" + n, &m, &fd) != 0) {
      fprintf(stderr, text::kSmQueueUnreadable, (dir + "/" + n).c_str(), strerror(errno));
      continue;
    }
    std::string to;
    for (const std::string &r : m.recipients)
      to += (to.empty() ? "<" : ", <") + queuedaddress(r) + ">";
    fprintf(listing, text::kSmQueueListed, m.id.c_str(), now - m.created, static_cast<long long>(m.size - m.textat),
            m.sender.c_str(), to.c_str(), m.tries, when(m.next).c_str(), m.reason.c_str());
    ++count;
  }
  fprintf(listing, text::kSmQueueCount, count, dir.c_str());
}
