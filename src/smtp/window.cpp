#include "window.h"

#include <cstring>
#include <string>
#include <vector>

#include "clientlib.h"
#include "commands.h"
#include "envelope.h"
#include "message.h"
#include "texts.h"

bool windowable(const Link &link, const Envelope &e, const TextSource &t) {
  if (!e.extended || capability(link, "PIPELINING") == nullptr || capability(link, "CHUNKING") == nullptr || !t.size)
    return false;
  long long size = t.size(WireCount{true, t.rules});  // the chunk's bytes but the trace line's
  return size >= 0 && static_cast<unsigned long long>(size) + strlen(t.received) + 2 <= kChunkMax;
}

Failure queuetransaction(Link &link, const char *host, const Envelope &e, const TextSource &t, bool reset,
                         Ahead *ahead) {
  Chunk chunk(kChunkMax);
  chunk.add(t.received, strlen(t.received));
  chunk.add("\r\n", 2);
  MessageCopy none;
  if (TextRead r = t.in != nullptr ? rendertext(t.in, &chunk, t.copy != nullptr ? *t.copy : none, t.rules) : TextRead{})
    return textfault(r);
  Then then;
  then.whole = &chunk;
  EnvelopeCommands c;
  if (Failure f = envelopecommands(link, host, e, t, then, &c))
    return f;
  if (link.sock.due.empty()) {
    // Nothing is owed yet: whatever waits came unasked.
    if (!sockinstep(link.sock))
      return lostreply(link, Phase::kMail, "");
    sockhold(link.sock);  // the window's transactions go out in large writes
  }
  *ahead = Ahead{};
  ahead->reset = reset;
  ahead->mail = c.mail;
  ahead->recipients = e.recipients;
  ahead->rcpts = c.rcpts;
  ahead->bdat = bdatcommand(chunk.size(), true);
  link.sock.timeout_ms = link.timeouts.text;
  if (reset)
    queue_server(link, "RSET");
  queue_server(link, ahead->mail.c_str());
  for (const std::string &rcpt : ahead->rcpts)
    queue_server(link, rcpt.c_str());
  queue_server(link, ahead->bdat.c_str());
  sockwrite(link.sock, chunk.data(), chunk.size());  // its replies are owed: what comes is read as it goes
  return Failure{};
}

void queueprobe(Link &link) { queue_server(link, "NOOP"); }

Failure readprobe(Link &link, const char *command) {
  Reply reply;
  link.sock.timeout_ms = link.timeouts.command;
  if (get_server(link, &reply, kLineSize) < 0)
    return lostreply(link, Phase::kRset, std::string("the reply to ") + command);
  if (reply.closing())
    return refused(Phase::kRset, reply);
  if (reply.positive())
    return Failure{};
  // In step, nothing refuses these: the reply answers another command.
  sockoutofstep(link.sock);
  return lostreply(link, Phase::kDot, "", true);
}

Failure collecttransaction(Link &link, const Ahead &a, std::vector<Verdict> *verdicts) {
  Reply reply;
  SockStream &s = link.sock;
  // Each reply answers the oldest owed, and shows its command.
  auto step = [&](int timeout) {
    s.timeout_ms = timeout;
    return get_server(link, &reply, kLineSize);
  };
  const int timeout = link.timeouts.command;
  // A refused MAIL FROM decides; the replies behind it are read all the
  // same, as they are due.
  Failure first;
  if (step(timeout) < 0)
    return lostreply(link, Phase::kMail, "the reply to " + a.mail);
  if (reply.closing())
    return refused(Phase::kMail, reply);
  if (!first && !reply.positive())
    first = refused(Phase::kMail, reply);
  verdicts->assign(a.rcpts.size(), Verdict{});
  bool someone = false;
  for (size_t i = 0; i < a.rcpts.size(); ++i) {
    if (step(timeout) < 0)
      return lostreply(link, Phase::kRcpt, "the reply to " + a.rcpts[i]);
    if (reply.closing())
      return refused(Phase::kRcpt, reply);
    Verdict &v = (*verdicts)[i];
    v.reply = reply;
    v.accepted = !first && reply.positive();
    someone = someone || v.accepted;
    if (first)
      continue;
    if (v.accepted)
      transcript(link.log, text::kAccepted, a.recipients[i].c_str());
    else
      transcript(link.log, text::kNotAccepted, a.recipients[i].c_str());
  }
  if (step(link.timeouts.dot) < 0)
    return someone ? lostreply(link, Phase::kDot, "the reply to the end of the message", true)
                   : lostreply(link, Phase::kData, "the reply to " + a.bdat);
  if (first)
    return first;
  if (someone && !reply.positive())
    return refused(Phase::kDot, reply);
  for (Verdict &v : *verdicts)
    if (v.accepted)
      v.text = reply.text;
  return Failure{};
}

Failure windowstep(Link &link) {
  if (link.lost() == SockStream::kOk)
    sockinstep(link.sock);  // what has come by now, behind the replies read
  if (link.lost() == SockStream::kOutOfStep)
    return lostreply(link, Phase::kDot, "", true);
  return Failure{};
}

Failure endwindow(Link &link) {
  link.sock.due.clear();  // those of transactions behind a lost reply never come
  // A 421 behind the last reply closes the session; the verdicts stand.
  if (link.lost() != SockStream::kOk || sockinstep(link.sock) || link.lost() == SockStream::kClosing)
    return Failure{};
  return lostreply(link, Phase::kDot, "", true);
}

Failure Window::send(Link &link, const char *host, const Envelope &e, const TextSource &t, bool reset) {
  Ahead ahead;
  Failure f = queuetransaction(link, host, e, t, reset, &ahead);
  if (!f)
    flight_.push_back(std::move(ahead));
  return f;
}

namespace {

constexpr size_t kNoneRead = static_cast<size_t>(-1);

// The reading of one window's replies, transaction by transaction.
struct Reading {
  Reading(Link &l, const WindowRecord &r, const WindowHold &h) : link(l), record(r), hold(h) {}
  Link &link;
  const WindowRecord &record;
  const WindowHold &hold;
  Failure stop;          // why no more replies are read: none came, the relay's 421, or out of step
  bool closing = false;  // stop is a 421: nothing more is read
  bool ended = false;    // the one told at the last reply behind its own ended with its verdicts
  size_t read = kNoneRead;  // its replies read, it waits for the reply behind them
  Failure readf;
  std::vector<Verdict> readv;

  // Reads the reply behind read's own (RSET's or NOOP's), and tells read.
  void probe(const char *command) {
    Failure p = readprobe(link, command);
    Failure late = p.fault == Fault::kOutOfStep ? p : windowstep(link);
    ended = false;
    if (read != kNoneRead && late)
      record(read, Settled::kOutOfStep, late, {});
    else if (read != kNoneRead)
      ended = record(read, Settled::kStands, readf, readv);  // a lost reply or a 421 behind it: they stand
    read = kNoneRead;
    stop = late ? late : p;
    closing = p && link.lost() == SockStream::kClosing;
  }
  // A transaction behind the stop, or the one whose RSET's reply (own) was it.
  void behind(size_t i, bool own) {
    Settled how = stop.fault == Fault::kOutOfStep ? Settled::kOutOfStep
                  : own && closing              ? Settled::kClosedAtRset
                  : closing                     ? Settled::kClosedBefore
                  : own                         ? Settled::kCutShort
                                                : Settled::kBehind;
    record(i, how, stop, {});
  }
  // Reads the transaction's replies: it waits for the reply behind them,
  // unless they stop the window.
  void collect(size_t i, const Ahead &a) {
    std::vector<Verdict> verdicts;
    Failure f = collecttransaction(link, a, &verdicts);
    Failure late = windowstep(link);
    if (late || f.fault == Fault::kLost || f.fault == Fault::kTimedOut) {
      stop = late ? late : f;
      record(i, late ? Settled::kOutOfStep : Settled::kCutShort, stop, {});
    } else if (hold && !hold(i, f)) {
      // taken out: its owner has it
    } else if (link.lost() == SockStream::kClosing) {
      record(i, Settled::kStands, f, verdicts);  // a 421 is its verdict, and the last
      stop = f;
      closing = true;
    } else {
      read = i;
      readf = f;
      readv = std::move(verdicts);
    }
  }
};

}  // namespace

WindowEnd Window::drain(Link &link, const WindowRecord &record, const WindowHold &hold) {
  if (flight_.empty())
    return WindowEnd{};
  std::vector<Ahead> flight = std::move(flight_);
  flight_.clear();
  queueprobe(link);
  Reading r{link, record, hold};
  for (size_t i = 0; i < flight.size(); ++i) {
    bool own = !r.stop && flight[i].reset;  // its RSET's reply may stop the window
    if (own)
      r.probe("RSET");
    if (r.stop)
      r.behind(i, own);
    else
      r.collect(i, flight[i]);
  }
  if (!r.stop)
    r.probe("NOOP");
  WindowEnd end;
  end.stop = r.stop;
  end.after = endwindow(link);  // found behind the verdicts taken: they stand
  end.ended = r.ended;
  return end;
}
