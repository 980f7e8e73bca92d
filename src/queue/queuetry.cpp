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
#include "relay.h"
#include "paths.h"
#include "queuednotice.h"
#include "session.h"
#include "texts.h"

namespace {

// A relay's text as one line of a queue file, which holds no line breaks
// and no NUL.
std::string recordline(std::string r) {
  for (char &c : r)
    if (c == '\n' || c == '\r' || c == '\0')
      c = ' ';
  return r;
}

// A told line without its prefix and its line break: a reason.
std::string toldreason(const Told &t) {
  std::string r = toldwords(t.err.empty() ? t.out : t.err);
  while (!r.empty() && (r.back() == '\n' || r.back() == '\r'))
    r.pop_back();
  return recordline(r);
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
void notice(const Relay &run, const QueuedMessage &m, int fd, const std::vector<Refusal> &refused,
            const MessageCopy *sent = nullptr, std::string *queued = nullptr) {
  if (m.sender.empty() || refused.empty())
    return;  // from the null sender, a notice would go to nobody
  Notice n = noticefor(run, m.sender);
  n.rfc5322date = true;
  n.refused = refused;
  auto copy = std::make_unique<MessageCopy>();
  if (sent != nullptr && sent->copylen > 0)
    *copy = *sent;
  else
    copyof(m, fd, copy.get());
  n.copy = copy.get();
  std::string id, stored;
  if (run.account != nullptr && (queued != nullptr || noticequeued(m.config, run.account)) &&
      queuenotice(run, m.config, n, &id) == 0) {
    if (queued != nullptr)
      *queued = id;
    stored = queuedir() + "/" + id;
  } else {
    std::string bags = bagdir();
    makedirs(bags);
    storenotice(n, bags.c_str(), &stored);
  }
  lognotice(m.id, m.sender, refused.size(), stored);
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

long lifetime(const Relay &run) { return run.account != nullptr ? run.account->queue_lifetime : 5 * 86400; }

// A try's outcome recorded: each recipient's 250 or 5xx done (the 5xx in a
// notice), the rest left for the next try. With kept, it all waits,
// whatever f.
void settletry(Relay &run, const char *host, Outgoing &o, const Failure &f, const std::vector<Verdict> &verdicts,
            bool kept = false) {
  QueuedMessage &m = o.m;
  ++m.tries;
  std::vector<std::string> left;
  std::vector<Refusal> refused;
  Told t = told(f, FrontEnd::kSendmail, host);
  // A text that could not be read this time may be read the next; replies
  // out of step decide nothing.
  bool later = kept || f.unreadable || f.fault == Fault::kOutOfStep || (f && t.status == sysexits::kTempFail);
  for (size_t i = 0; i < m.recipients.size(); ++i) {
    const Verdict v = i < verdicts.size() ? verdicts[i] : Verdict{};
    const Reply &verdict = f && !later && v.accepted ? f.reply : v.reply;
    const std::string &reply = verdict.text;
    if (later || (!v.accepted && !verdict.permanent())) {
      left.push_back(m.recipients[i]);
      logtry(host, m, queuedaddress(m.recipients[i]), "deferred", later ? toldreason(t) : reply);
    } else if (!v.accepted || f) {
      refused.push_back({queuedaddress(m.recipients[i]), reply.substr(0, kTextSize - 1)});
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + recordline(reply));
      logtry(host, m, queuedaddress(m.recipients[i]), "bounced", reply);
    } else {
      m.done.push_back(queuedaddress(m.recipients[i]) + " " + recordline(reply));
      logtry(host, m, queuedaddress(m.recipients[i]), "sent", v.text);  // the text's verdict traces it on
    }
    if (!later && !v.accepted && !reply.empty() && !verdict.permanent())
      m.reason = recordline(reply);
  }
  if (later)
    m.reason = toldreason(t);
  notice(run, m, o.fd.get(), refused, &o.copy);
  recordtry(run, o.dir, m, o.fd.get(), left);
}

// Whether the session goes on after f, said as the queue says it: quietly,
// the line being the file's reason; *ended says why, when the link was lost.
bool goeson(Relay &run, const char *host, const Failure &f, std::string *ended) {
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
  std::string why = toldreason(t);
  t.err.clear();
  t.out.clear();
  tell(t, f, link);
  if (end != nullptr)
    *end = t.end;
  return why;
}

long long nexttry(const Relay &run, const QueuedMessage &m, long long now) {
  return retrytime(m.created, m.tries, now, lifetime(run));
}

void recordtry(const Relay &run, const QueueDir &qd, QueuedMessage &m, int fd, const std::vector<std::string> &left) {
  const std::string &dir = qd.path;
  std::string path = dir + "/" + m.id;
  if (left.empty()) {
    if (unlink(path.c_str()) != 0)
      sendmailsay(text::kSmCannotRemove, printable(path).c_str(), strerror(errno));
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

bool expired(const Relay &run, const QueueDir &dir, QueuedMessage &m, int fd, long long now, std::string *queued) {
  if (now - m.created < lifetime(run))
    return false;
  refusequeued(run, dir, m, fd, formatted(text::kSmQueueExpired, m.reason.c_str()), "expired", queued);
  return true;
}

void refusequeued(const Relay &run, const QueueDir &dir, QueuedMessage &m, int fd, const std::string &why,
                  const char *status, std::string *queued) {
  std::vector<Refusal> refused;
  for (const std::string &r : m.recipients)
    refused.push_back({queuedaddress(r), why.substr(0, kTextSize - 1)});
  for (const Refusal &r : refused)
    logtry(nullptr, m, r.address, status, why);
  notice(run, m, fd, refused, nullptr, queued);
  recordtry(run, dir, m, fd, {});
}

bool Outgoing::load(const QueueDir &d, const QueuedMessage &queued, int from) {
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

void Flush::drainall() {
  finishdot();
  drainwindow();
}

void Flush::drainwindow() {
  if (flight.empty())
    return;
  std::vector<std::unique_ptr<Outgoing>> turned;  // those the relay's cap turned away
  auto hold = [&](size_t i, const Failure &f) {
    if (capped(f)) {
      turned.push_back(std::move(flight[i]));  // untouched: not this message's fault
      return false;
    }
    carried = carried || !f || f.phase != Phase::kMail;
    return true;
  };
  auto record = [&](size_t i, Settled how, const Failure &f, const std::vector<Verdict> &verdicts) {
    if (how != Settled::kStands) {
      settletry(run, host, *flight[i], f, {}, true);  // no reply of its own read in step: it waits
      return false;
    }
    settletry(run, host, *flight[i], f, verdicts);
    return verdictended(run.link, f, verdicts);
  };
  WindowEnd end = window.drain(run.link, record, hold);
  begun = !(end.ended && !end.stop);  // the next goes without RSET after a verdict
  flight.clear();
  if (Failure over = end.stop ? end.stop : end.after) {  // the session is over
    goeson(run, host, over, &ended);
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
  if (Failure f = reopenrelay(run, host)) {
    ended = quietend(f, host, run.link);
    open = false;
    return;
  }
  ++sessions;
  begun = carried = false;
  for (auto &o : capped) {
    auto anew = std::make_unique<Outgoing>();  // its text read again from the start
    if (open && anew->load(o->dir, o->m, o->fd.get()))
      post(std::move(anew));
  }
  drainall();
}

void Flush::finishdot() {
  if (!dotowed)
    return;
  std::unique_ptr<Outgoing> o = std::move(dotowed);
  std::string taken;
  Failure f = dotreply(run.link, true, &taken);
  textreply(dotverdicts, taken);
  settletry(run, host, *o, f, dotverdicts);
  begun = !verdictended(run.link, f, dotverdicts);
  open = goeson(run, host, f, &ended);
}

void Flush::behinddot(std::unique_ptr<Outgoing> o) {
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
      settletry(run, host, *before, stop, kept ? std::vector<Verdict>{} : dotverdicts, kept);
      open = goeson(run, host, stop, &ended);
    }
    if (open && f.fault == Fault::kLocal)
      concluded(std::move(o), f, verdicts);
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
    settletry(run, host, *before, probe, {}, true);
    settletry(run, host, *o, probe, {}, true);
    open = goeson(run, host, probe, &ended);
    return;
  }
  settletry(run, host, *before, dot, dotverdicts);  // a lost reply or a 421 behind it: its verdict stands
  if (leave) {
    dotowed = std::move(o);
    dotverdicts = std::move(verdicts);
  } else if (probe) {  // the session ended behind o's replies
    settletry(run, host, *o, f, verdicts);
    open = goeson(run, host, probe, &ended);
  } else {
    concluded(std::move(o), f, verdicts);
  }
}

void Flush::concluded(std::unique_ptr<Outgoing> o, const Failure &f, const std::vector<Verdict> &verdicts) {
  begun = !verdictended(run.link, f, verdicts);
  if (capped(f)) {  // no transaction is open: the session ends with QUIT
    std::vector<std::unique_ptr<Outgoing>> turned;
    turned.push_back(std::move(o));
    again(std::move(turned));
    return;
  }
  carried = carried || !f || f.phase != Phase::kMail;
  settletry(run, host, *o, f, verdicts);
  open = goeson(run, host, f, &ended);
}

void Flush::post(std::unique_ptr<Outgoing> o) {
  if (windowable(run.link, o->e, o->text)) {
    finishdot();
    if (!open)
      return;
    if (Failure f = window.send(run.link, host, o->e, o->text, begun)) {
      drainall();
      settletry(run, host, *o, f, {});
      open = open && goeson(run, host, f, &ended);
      return;
    }
    begun = true;
    flight.push_back(std::move(o));
    if (window.full())
      drainall();
    return;
  }
  drainwindow();
  if (!open)
    return;
  if (dotowed) {
    behinddot(std::move(o));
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
  concluded(std::move(o), f, verdicts);
}
