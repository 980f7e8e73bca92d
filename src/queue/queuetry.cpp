#include "queuetry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <fcntl.h>
#include <unistd.h>

#include "ascii.h"
#include "maillog.h"
#include "notice.h"
#include "report.h"
#include "run.h"
#include "sendmailfiles.h"
#include "sendmailqueue.h"
#include "session.h"
#include "setup.h"
#include "texts.h"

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

// The notice's copy of a text not sent now, read as the first try reads
// one: bounded, and without the Bcc fields the text loses.
void copyof(const QueuedMessage &m, int fd, MessageCopy *copy) {
  File in(preadstream(fd, m.textat, m.size));
  if (!in)
    return;
  HeaderRules rules{m.from, m.replacefrom, m.date, m.msgid, m.removebcc};
  sendtext(in.get(), nullptr, "\n", *copy, &rules);
}

// The log's line for the recipient to of m after a try.
void logtry(const char *host, const QueuedMessage &m, const std::string &to, const char *status,
            const std::string &reply) {
  logoutcome({m.id, m.sender, to, relayfield(host), m.created, status, reply});
}

// The notice for the refused, stored as a bag for sendmail -q (or sendbags),
// or queued where the queue must record its configuration; with queued, it
// is queued for the run's session to take now, *queued its id. Its copy the
// one taken as the text went (sent), as on the first try.
void notice(const Run &run, const QueuedMessage &m, int fd, const std::vector<recipient> &refused,
            const MessageCopy *sent = nullptr, std::string *queued = nullptr) {
  if (m.sender.empty() || refused.empty())
    return;  // from the null sender, a notice would go to nobody
  auto n = std::make_unique<Run>();
  snprintf(n->whofrom, sizeof n->whofrom, "%s", m.sender.c_str());
  snprintf(n->host_name, sizeof n->host_name, "%s", run.host_name);
  snprintf(n->configfile, sizeof n->configfile, "%s", m.config.c_str());
  n->maildomain = run.maildomain;
  n->account = run.account;
  n->rfc5322dates = true;
  n->whoto = refused;
  std::string bags = bagdir();
  snprintf(n->bagdir, sizeof n->bagdir, "%s", bags.c_str());
  if (sent != nullptr && sent->copylen > 0)
    n->copy = *sent;
  else
    copyof(m, fd, &n->copy);
  std::string id, stored;
  if (n->account != nullptr && (queued != nullptr || noticequeued(*n)) && queuenotice(*n, &id) == 0) {
    if (queued != nullptr)
      *queued = id;
    stored = queuedir() + "/" + id;
  } else {
    makedirs(bags);
    writebounce(*n, &stored);
  }
  lognotice(m.id, m.sender, refused.size(), stored);
  n->account = nullptr;
}

// Whether the transaction ended with the relay's verdict on its text, so
// that the next needs no RSET.
bool verdictended(const Link &link, const Failure &f, const std::vector<Verdict> &verdicts) {
  if (std::none_of(verdicts.begin(), verdicts.end(), [](const Verdict &v) { return v.accepted; }))
    return false;  // DATA or BDAT for nobody: the relay may hold the transaction open
  // Its reply to the dot line ends a DATA transaction whatever it says;
  // after a refused chunk the relay may wait for RSET.
  bool dot = f.phase == Phase::kDot && (f.fault == Fault::kRefused || f.fault == Fault::kDeferred);
  return !f || (dot && capability(link, "CHUNKING") == nullptr);
}

long lifetime(const Run &run) { return run.account != nullptr ? run.account->queue_lifetime : 5 * 86400; }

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
  // A text that could not be read this time may be read the next; replies
  // out of step decide nothing.
  bool later = kept || f.unreadable || f.fault == Fault::kOutOfStep || (f && t.status == sysexits::kTempFail);
  for (size_t i = 0; i < m.recipients.size(); ++i) {
    const Verdict v = i < verdicts.size() ? verdicts[i] : Verdict{};
    const std::string &reply = f && !later && v.accepted ? f.reply : v.reply;
    if (later || (!v.accepted && reply.compare(0, 1, "5") != 0)) {
      left.push_back(m.recipients[i]);
      logtry(host, m, queuedaddress(m.recipients[i]), "deferred", later ? reasonof(t) : reply);
    } else if (!v.accepted || f) {
      refused.push_back({queuedaddress(m.recipients[i]), 0, reply.substr(0, kTextSize - 1)});
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + oneline(reply));
      logtry(host, m, queuedaddress(m.recipients[i]), "bounced", reply);
    } else {
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + oneline(reply));
      logtry(host, m, queuedaddress(m.recipients[i]), "sent", v.text);  // the text's verdict traces it on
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

// The verdict on a text read behind its transaction: each accepted
// recipient's, for the log.
void textreply(std::vector<Verdict> &verdicts, const std::string &taken) {
  if (!taken.empty())
    for (Verdict &v : verdicts)
      if (v.accepted)
        v.text = taken;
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

long long nexttry(const Run &run, const QueuedMessage &m, long long now) {
  return retrytime(m.created, m.tries, now, lifetime(run));
}

void record(const Run &run, const QueueDir &qd, QueuedMessage &m, int fd, const std::vector<std::string> &left) {
  const std::string &dir = qd.path;
  std::string path = dir + "/" + m.id;
  if (left.empty()) {
    if (unlink(path.c_str()) != 0)
      sendmailsay("cannot remove %s: %s", printable(path).c_str(), strerror(errno));
    return;
  }
  m.recipients = left;
  m.next = nexttry(run, m, time(nullptr));
  // Locked before it takes the name: a second run passes it over.
  UniqueFd keep;
  struct stat like;
  if (writequeued(dir, m, fd, m.textat, &keep, qd.spool && fstat(fd, &like) == 0 ? &like : nullptr) != 0)
    fprintf(stderr, text::kSmQueueNotKept, printable(path).c_str(), strerror(errno));
}

bool expired(const Run &run, const QueueDir &dir, QueuedMessage &m, int fd, long long now, std::string *queued) {
  if (now - m.created < lifetime(run))
    return false;
  refusequeued(run, dir, m, fd, formatted(text::kSmQueueExpired, m.reason.c_str()), "expired", queued);
  return true;
}

void refusequeued(const Run &run, const QueueDir &dir, QueuedMessage &m, int fd, const std::string &why,
                  const char *status, std::string *queued) {
  std::vector<recipient> refused;
  for (const std::string &r : m.recipients)
    refused.push_back({queuedaddress(r), 0, why.substr(0, kTextSize - 1)});
  for (const recipient &r : refused)
    logtry(nullptr, m, r.address, status, why);
  notice(run, m, fd, refused, nullptr, queued);
  record(run, dir, m, fd, {});
}

bool Outgoing::open(const QueueDir &d, const QueuedMessage &queued, int from) {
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
  off_t textat = m.textat, end = dir.spool ? m.size : -1;
  text.size = [at, textat, end](const WireCount &how) { return wiresizeat(at, textat, how, end); };
  text.received = m.received.c_str();
  text.rules = &rules;
  text.copy = &copy;
  return true;
}

void Flush::drain() {
  finishdot();
  drainwindow();
}

void Flush::drainwindow() {
  if (flight.empty())
    return;
  queueprobe(run.link);
  Failure stop;  // why no more replies are read: none came, a 421, or out of step
  Outgoing *read = nullptr;  // its replies read: it settles once the reply behind them comes in step
  std::vector<std::unique_ptr<Outgoing>> turned;  // those the relay's cap turned away
  Failure readf;
  std::vector<Verdict> readv;
  bool last = false;  // the last one settled ended with its verdict
  auto probe = [&](const char *command) {
    Failure p = readprobe(run.link, command);
    Failure late = p.fault == Fault::kOutOfStep ? p : windowstep(run.link);
    if (read != nullptr && late)
      settle(run, host, *read, late, {}, true);
    else if (read != nullptr)
      settle(run, host, *read, readf, readv);  // a lost reply or a 421 behind it: its verdicts stand
    last = read != nullptr && !late && verdictended(run.link, readf, readv);
    read = nullptr;
    stop = late ? late : p;
  };
  for (auto &o : flight) {
    if (!stop && o->ahead.reset)
      probe("RSET");
    if (stop) {
      settle(run, host, *o, stop, {}, true);  // no reply of its own read in step: it waits
      continue;
    }
    std::vector<Verdict> verdicts;
    Failure f = collecttransaction(run.link, o->ahead, &verdicts);
    Failure late = windowstep(run.link);
    if (late || f.fault == Fault::kLost || f.fault == Fault::kTimedOut) {
      stop = late ? late : f;
      settle(run, host, *o, stop, {}, true);
    } else if (capped(f)) {
      turned.push_back(std::move(o));  // untouched: not this message's fault
    } else if (run.link.lost() == SockStream::kClosing) {
      settle(run, host, *o, f, verdicts);  // a 421 is its verdict, and the last
      stop = f;
    } else {
      carried = carried || !f || f.phase != Phase::kMail;
      read = o.get();
      readf = f;
      readv = std::move(verdicts);
    }
  }
  if (!stop)
    probe("NOOP");
  begun = !(last && !stop);  // the next goes without RSET after a verdict
  flight.clear();
  Failure late = endwindow(run.link);  // found behind the verdicts taken: they stand
  if (Failure end = stop ? stop : late) {  // the session is over
    goeson(run, host, end, &ended);
    open = false;
  }
  again(std::move(turned));
}

bool Flush::capped(const Failure &f) const {
  return carried && f.fault == Fault::kDeferred && f.phase == Phase::kMail;
}

void Flush::again(std::vector<std::unique_ptr<Outgoing>> capped) {
  if (capped.empty())
    return;
  // A session that took nothing before the cap would take nothing again.
  if (!open || !carried || sessions >= kFlushSessions) {
    open = false;
    return;
  }
  close_server(run.link, true);
  SessionOptions so;
  so.account = run.account;
  so.helo = run.account != nullptr && !run.account->domain.empty() ? run.account->domain.c_str() : run.host_name;
  so.password = &run.password;
  if (Failure f = opensession(run.link, host, so)) {
    ended = quietend(f, host, run.link);
    open = false;
    return;
  }
  connectednames(run);
  ++sessions;
  begun = carried = false;
  for (auto &o : capped) {
    auto anew = std::make_unique<Outgoing>();  // its text read again from the start
    if (open && anew->open(o->dir, o->m, o->fd.get()))
      send(std::move(anew));
  }
  drain();
}

void Flush::finishdot() {
  if (!dotowed)
    return;
  std::unique_ptr<Outgoing> o = std::move(dotowed);
  std::string taken;
  Failure f = dotreply(run.link, true, &taken);
  textreply(dotverdicts, taken);
  settle(run, host, *o, f, dotverdicts);
  begun = !verdictended(run.link, f, dotverdicts);
  open = goeson(run, host, f, &ended);
}

void Flush::behind(std::unique_ptr<Outgoing> o) {
  std::unique_ptr<Outgoing> before = std::move(dotowed);
  Failure dot, stop;  // the verdict on before's text; why the session ended there
  bool asked = false;
  std::function<Failure()> read = [&] {
    asked = true;
    std::string taken;
    dot = dotreply(run.link, false, &taken);
    textreply(dotverdicts, taken);
    if (run.link.lost() == SockStream::kOutOfStep)
      stop = windowstep(run.link);  // more replies waited than were owed
    else if (run.link.lost() != SockStream::kOk)
      stop = dot;  // a 421, or the link lost
    return stop;
  };
  std::vector<Verdict> verdicts;
  bool leave = true;
  Failure f = mailtransaction(run.link, host, o->e, o->text, &verdicts, &leave, read);
  if (!asked || stop) {  // o stays as it was, but a text the relay cannot take
    if (!asked) {
      dotowed = std::move(before);
      finishdot();  // nothing of o went: before's end is read alone
    } else {
      bool kept = stop.fault == Fault::kOutOfStep;
      settle(run, host, *before, stop, kept ? std::vector<Verdict>{} : dotverdicts, kept);
      open = goeson(run, host, stop, &ended);
    }
    if (open && f.fault == Fault::kLocal)
      done(std::move(o), f, verdicts);
    return;
  }
  // o's 354 came in step behind before's verdict; else a probe's 2xx must.
  bool someone = std::any_of(verdicts.begin(), verdicts.end(), [](const Verdict &v) { return v.accepted; });
  bool texted = leave || (!f && someone) || f.phase == Phase::kText || f.phase == Phase::kDot;
  Failure probe;
  if (!texted && f.fault == Fault::kOutOfStep) {
    probe = f;
  } else if (!texted && run.link.lost() == SockStream::kOk) {
    queueprobe(run.link);
    probe = readprobe(run.link, "NOOP");
  }
  if (probe.fault == Fault::kOutOfStep) {  // no verdict read after the stray line counts
    settle(run, host, *before, probe, {}, true);
    settle(run, host, *o, probe, {}, true);
    open = goeson(run, host, probe, &ended);
    return;
  }
  settle(run, host, *before, dot, dotverdicts);  // a lost reply or a 421 behind it: its verdict stands
  if (leave) {
    dotowed = std::move(o);
    dotverdicts = std::move(verdicts);
  } else if (probe) {  // the session ended behind o's replies
    settle(run, host, *o, f, verdicts);
    open = goeson(run, host, probe, &ended);
  } else {
    done(std::move(o), f, verdicts);
  }
}

void Flush::done(std::unique_ptr<Outgoing> o, const Failure &f, const std::vector<Verdict> &verdicts) {
  begun = !verdictended(run.link, f, verdicts);
  if (capped(f)) {  // no transaction is open: the session ends with QUIT
    std::vector<std::unique_ptr<Outgoing>> turned;
    turned.push_back(std::move(o));
    again(std::move(turned));
    return;
  }
  carried = carried || !f || f.phase != Phase::kMail;
  settle(run, host, *o, f, verdicts);
  open = goeson(run, host, f, &ended);
}

void Flush::send(std::unique_ptr<Outgoing> o) {
  if (windowable(run.link, o->e, o->text)) {
    finishdot();
    if (!open)
      return;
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
  drainwindow();
  if (!open)
    return;
  if (dotowed) {
    behind(std::move(o));
    return;
  }
  if (begun) {
    if (Failure f = resetsession(run.link)) {
      open = goeson(run, host, f, &ended);
      return;
    }
  }
  std::vector<Verdict> verdicts;
  bool leave = true;
  Failure f = mailtransaction(run.link, host, o->e, o->text, &verdicts, &leave);
  if (leave) {  // its verdict is read with the next one's replies, or alone
    carried = true;
    begun = false;
    dotowed = std::move(o);
    dotverdicts = std::move(verdicts);
    return;
  }
  done(std::move(o), f, verdicts);
}
