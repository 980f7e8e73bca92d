#include "transaction.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "ascii.h"
#include "clientlib.h"
#include "message.h"
#include "chunks.h"
#include "commands.h"
#include "envelope.h"
#include "texts.h"

namespace {

// A reply that no command sent ahead could have had in step, such as a
// go-ahead (3xx) to MAIL FROM: the replies are out of step from here on.
Failure outofstep(Link &link, Phase phase) {
  sockoutofstep(link.sock);
  return lostreply(link, phase, "");
}

// An empty text, for a relay that wants one after DATA for nobody: it
// cannot deliver it to anyone, and the session ends in step.
void emptytext(Link &link, Reply *reply) {
  sockowe(link.sock);
  sockprintf(link.sock, ".\r\n");
  get_server(link, reply, kLineSize);
}

// Reads and drops the replies to commands sent ahead, after a refusal,
// showing none of them; a relay that still wants a text after DATA gets an
// empty one.
void dropowed(Link &link, size_t count, bool data) {
  for (std::string &shown : link.sock.due)
    shown.clear();
  Reply reply;
  bool read = true;
  while (count-- > 0 && (read = get_server(link, &reply, kLineSize) == 0))
    ;
  // Only 354 lets the text go: anything else to DATA refuses it.
  if (data && read && reply.goahead())
    emptytext(link, &reply);
}

// The verdict on BDAT LAST sent ahead with the envelope; then what comes
// in the place of the reply to any QUIT sent with it, or else the check
// that nothing waits unread. For nobody, its reply is read and no more.
Failure lastchunk(Link &link, bool someone, const char *bdat, Reply *reply) {
  link.sock.timeout_ms = link.timeouts.dot;
  bool lost = get_server(link, reply, kLineSize) < 0;  // shown as it is read
  if (!lost && link.quit == Link::kQuitSent)
    quitreply(link);  // whatever comes now is its reply
  else if (lost || !verdictalone(link))
    return someone ? lostreply(link, Phase::kDot, "the reply to the end of the message", true)
                   : lostreply(link, Phase::kData, std::string("the reply to ") + bdat);
  if (someone && !reply->positive())
    return refused(Phase::kDot, *reply);
  return Failure{};
}

// The envelope's commands in one flight (PIPELINING), each reply owed
// from the moment it is queued: DATA, or BDAT LAST with the whole text and
// QUIT when nothing follows, or nothing more before chunks.
Failure flight(Link &link, const Envelope &e, const char *mail, const std::vector<std::string> &rcpts,
               const Then &then, const char *bdat) {
  // Nothing is owed yet but the reply to a text's end still held, unsent:
  // whatever waits came unasked.
  SockStream &s = link.sock;
  bool behind = s.holding && !s.due.empty();
  std::string dot = behind ? s.due.back() : std::string();
  if (behind)
    s.due.pop_back();
  bool instep = sockinstep(s);
  if (behind)
    s.due.push_back(dot);
  if (!instep)
    return lostreply(link, Phase::kMail, "");  // none of the group goes out, and none is shown
  if (!behind)
    sockhold(s);  // the held text's end goes in the same write
  queue_server(link, mail);
  for (const std::string &rcpt : rcpts)
    queue_server(link, rcpt.c_str());
  if (then.whole != nullptr) {
    queue_server(link, bdat);
    sockwrite(link.sock, then.whole->data(), then.whole->size());
    if (e.after == Envelope::kQuit) {  // the verdicts are not known yet
      queue_server(link, "QUIT");
      link.quit = Link::kQuitSent;
    }
  } else if (!then.chunks) {
    queue_server(link, "DATA");
  }
  link.sock.timeout_ms = link.timeouts.command;
  sockflush(link.sock);  // a failed send shows as a lost reply
  return Failure{};
}

// Sends a command, unless it went ahead in the flight, and reads its reply.
int step(Link &link, bool pipelining, const char *command, int timeout, Reply *reply) {
  if (!pipelining)
    put_server(link, command);
  link.sock.timeout_ms = timeout;
  return get_server(link, reply, kLineSize);
}

// The replies to MAIL FROM and to each RCPT TO, in order: the verdicts into
// *verdicts (a transcript line each), *someone when one was accepted. A
// refused MAIL FROM drains what went ahead behind it.
Failure verdictsof(Link &link, const Envelope &e, const char *mail, const std::vector<std::string> &rcpts,
                   bool pipelining, const Then &then, std::vector<Verdict> *verdicts, Reply *reply, bool *someone) {
  const int limit = link.timeouts.command;
  if (step(link, pipelining, mail, limit, reply) < 0)
    return lostreply(link, Phase::kMail, std::string("the reply to ") + mail);
  if (pipelining && reply->intermediate())
    return outofstep(link, Phase::kMail);
  if (!reply->positive()) {
    if (pipelining && !reply->closing())
      dropowed(link, rcpts.size() + (then.chunks ? 0 : 1), then.whole == nullptr && !then.chunks);
    return refused(Phase::kMail, *reply);
  }
  *someone = false;
  verdicts->assign(rcpts.size(), Verdict{});
  for (size_t i = 0; i < rcpts.size(); ++i) {
    Verdict &v = (*verdicts)[i];
    if (step(link, pipelining, rcpts[i].c_str(), limit, reply) < 0)
      return lostreply(link, Phase::kRcpt, "the reply to " + rcpts[i]);
    if (pipelining && reply->intermediate())
      return outofstep(link, Phase::kRcpt);
    if (reply->closing())
      return refused(Phase::kRcpt, *reply);  // no verdict: the session is over
    v.reply = *reply;
    v.accepted = reply->positive();
    *someone = *someone || v.accepted;
    transcript(link.log, v.accepted ? text::kAccepted : text::kNotAccepted, e.recipients[i].c_str());
  }
  return Failure{};
}

// What follows the recipients' verdicts: the verdict on a whole text sent
// ahead, the one chunk sent now, or DATA and its go-ahead; nothing before
// chunks, or for nobody without PIPELINING.
Failure afterverdicts(Link &link, bool pipelining, bool someone, const Then &then, const char *bdat, Reply *reply) {
  Chunk *chunk = then.whole;
  if (then.chunks || (!someone && !pipelining))
    return Failure{};
  if (chunk != nullptr && pipelining)
    return lastchunk(link, someone, bdat, reply);
  if (chunk != nullptr) {
    Chunks one(link, false);  // no QUIT without PIPELINING
    if (Failure f = one.send(*chunk, true, false))
      return f;
    Failure f = one.finish();
    *reply = one.reply();
    return f;
  }
  if (step(link, pipelining, "DATA", link.timeouts.data, reply) < 0)
    return lostreply(link, Phase::kData, "the reply to DATA");
  if (!someone) {
    // DATA went ahead for nobody: a relay that still wants the text gets
    // an empty one, which it cannot deliver to anyone.
    if (reply->goahead()) {
      emptytext(link, reply);
      if (link.lost() != SockStream::kOk)
        return lostreply(link, Phase::kDot, "the reply to an empty message");
    }
    return Failure{};
  }
  // A 2xx is what no relay in step says to DATA: pipelined, the reply
  // answers another command. Else a 2xx or another 3xx is no go-ahead: a
  // broken relay, whose reply refuses the text. None of it goes.
  if (pipelining && reply->positive())
    return outofstep(link, Phase::kData);
  if (!reply->goahead())
    return refused(Phase::kData, *reply);
  return Failure{};
}

// MAIL FROM, a RCPT TO for each recipient with its verdict, and DATA when
// it is due. With PIPELINING all of them go out in one write: the relay
// judges each command on its own (RFC 2920), so a refused one changes
// nothing for those after it, and the replies are judged in order, as they
// would be one by one; DATA for nobody is then answered with an empty text.
// Fault::kNone with the reply to DATA in reply when some recipient was
// accepted.
//
// With a whole text (CHUNKING), it goes as BDAT in place of DATA, in the
// same write, and QUIT with it when nothing follows; the verdict on it is
// judged here, after the recipients'. With chunks, nothing follows the
// recipients here.
Failure envelope(Link &link, const char *host, const Envelope &e, const TextSource &t,
                 std::vector<Verdict> *verdicts, Reply *reply, const Then &then = Then{},
                 const std::function<Failure()> *before = nullptr) {
  EnvelopeCommands c;
  if (Failure f = envelopecommands(link, host, e, t, then, &c))
    return f;
  bool pipelining = e.extended && capability(link, "PIPELINING") != nullptr;
  const char *mail = c.mail.c_str();
  const std::vector<std::string> &rcpts = c.rcpts;
  std::string last = then.whole != nullptr ? bdatcommand(then.whole->size(), true) : "";
  const char *bdat = last.c_str();
  if (pipelining) {
    if (Failure f = flight(link, e, mail, rcpts, then, bdat))
      return f;
    if (before != nullptr && *before)
      if (Failure f = (*before)())
        return f;
  }
  bool someone = false;
  if (Failure f = verdictsof(link, e, mail, rcpts, pipelining, then, verdicts, reply, &someone))
    return f;
  return afterverdicts(link, pipelining, someone, then, bdat, reply);
}

// The trace line, the text under the text rules and the dot line, in large
// writes, and QUIT in the last of them when quit says. No dot line goes out
// after a failure: the relay then drops the transaction, and the link must
// not be used again.
//
// With *keep, the dot line stays held, its reply owed, for commands to go
// behind it in the same write; *keep is made false when it went all the same.
Failure sendmessage(Link &link, const TextSource &t, bool quit, bool *keep) {
  link.sock.timeout_ms = link.timeouts.text;
  sockhold(link.sock);  // reading the reply flushes it
  sockprintf(link.sock, "%s\r\n", t.received);
  MessageCopy none;
  if (TextRead r = t.in != nullptr ? sendtext(t.in, &link.sock, "\r\n", t.copy != nullptr ? *t.copy : none, t.rules)
                                    : TextRead{})
    return textfault(r);
  sockprintf(link.sock, ".\r\n");
  // The verdict is owed once the last of the text goes; until then what
  // waits came unasked.
  if (sockinstep(link.sock)) {
    sockowe(link.sock);
    if (quit) {
      queue_server(link, "QUIT");
      link.quit = Link::kQuitSent;
    }
    if (*keep && !link.sock.holdfailed && link.lost() == SockStream::kOk)
      return Failure{};
  }
  *keep = false;
  bool failed = sockflush(link.sock) < 0;
  if (failed && link.lost() == SockStream::kClosing)
    return lostreply(link, Phase::kText, "");  // the relay's 421, unasked
  if (failed && (link.lost() == SockStream::kTimedOut || link.lost() == SockStream::kOutOfStep)) {
    Failure f;  // no dot line went out: nothing is delivered
    f.fault = link.lost() == SockStream::kTimedOut ? Fault::kTimedOut : Fault::kOutOfStep;
    f.phase = Phase::kText;
    return f;
  }
  return Failure{};
}

// The text as BDAT (CHUNKING): rendered into memory, and when it fits one
// chunk, sent whole with the envelope and its exact SIZE; else the
// envelope goes first, alone, and the chunks follow once some recipient was
// accepted.
Failure chunked(Link &link, const char *host, const Envelope &e, const TextSource &t, std::vector<Verdict> *verdicts,
                Reply *reply) {
  bool pipelining = capability(link, "PIPELINING") != nullptr;
  Chunk chunk(kChunkMax + 64 * 1024);
  chunk.add(t.received, strlen(t.received));
  chunk.add("\r\n", 2);
  // A text in several chunks goes without SIZE: its exact count would take
  // a pass of its own over the whole input, and a relay that finds it too
  // large refuses the first chunk.
  Then then;
  then.chunks = true;
  std::unique_ptr<Chunks> chunks;
  bool nobody = false;
  Failure failure;
  std::function<bool()> full = [&] {
    if (!chunks) {
      failure = envelope(link, host, e, t, verdicts, reply, then);
      nobody = !failure && std::none_of(verdicts->begin(), verdicts->end(), [](const Verdict &v) { return v.accepted; });
      if (failure || nobody)
        return false;
      chunks = std::make_unique<Chunks>(link, pipelining);
    }
    failure = chunks->send(chunk, false, false);
    chunk.clear();
    return !failure;
  };
  MessageCopy none;
  TextRead r = t.in != nullptr ? chunktext(t.in, &chunk, kChunkMax, full, t.copy != nullptr ? *t.copy : none, t.rules)
                                : TextRead{};
  if (r.end == TextRead::kStopped)
    return failure;  // nobody took it, or it was stopped: failure says
  if (r)
    return textfault(r);  // no LAST went: the relay drops what it has
  if (!chunks) {
    then = Then{};
    then.whole = &chunk;
    return envelope(link, host, e, t, verdicts, reply, then);
  }
  bool everyone = std::all_of(verdicts->begin(), verdicts->end(), [](const Verdict &v) { return v.accepted; });
  bool quit = pipelining && (e.after == Envelope::kQuit || (e.after == Envelope::kQuitIfAll && everyone));
  if (Failure f = chunks->send(chunk, true, quit))
    return f;
  Failure f = chunks->finish();
  *reply = chunks->reply();
  return f;
}

}  // namespace

namespace {

// The transaction; with no failure and someone accepted, the verdict on
// the text is left in *reply.
Failure transact(Link &link, const char *host, const Envelope &e, const TextSource &t,
                 std::vector<Verdict> *verdicts, Reply *reply, bool *leave, const std::function<Failure()> &before) {
  verdicts->clear();
  bool keep = *leave;
  *leave = false;
  if (e.extended && capability(link, "CHUNKING") != nullptr)
    return chunked(link, host, e, t, verdicts, reply);
  if (Failure f = envelope(link, host, e, t, verdicts, reply, Then{}, &before))
    return f;
  bool someone = false, everyone = true;
  for (const Verdict &v : *verdicts) {
    someone = someone || v.accepted;
    everyone = everyone && v.accepted;
  }
  if (!someone)
    return Failure{};
  // Nothing follows the text: QUIT goes with it, and the session ends one
  // round trip sooner.
  bool pipelining = e.extended && capability(link, "PIPELINING") != nullptr;
  bool quit = pipelining && (e.after == Envelope::kQuit || (e.after == Envelope::kQuitIfAll && everyone));
  // The next transaction's commands may go behind the dot line (RFC 2920).
  keep = keep && pipelining && e.after == Envelope::kMore;
  if (Failure f = sendmessage(link, t, quit, &keep))
    return f;
  if (keep) {
    *leave = true;
    return Failure{};
  }
  link.sock.timeout_ms = link.timeouts.dot;
  // The verdict decides the text's fate before anything more is sent, so
  // the check that would come before the next command comes now: a line
  // behind the verdict means it may not be the verdict on this text. With
  // QUIT sent ahead, what comes there is its reply.
  bool lost = get_server(link, reply, kLineSize) < 0;
  if (!lost && link.quit == Link::kQuitSent)
    quitreply(link);  // whatever comes now is its reply
  else if (lost || !verdictalone(link))
    return lostreply(link, Phase::kDot, "the reply to the end of the message", true);
  if (!reply->positive())
    return refused(Phase::kDot, *reply);
  return Failure{};
}

}  // namespace

Failure mailtransaction(Link &link, const char *host, const Envelope &e, const TextSource &t,
                        std::vector<Verdict> *verdicts, bool *leave, const std::function<Failure()> &before) {
  bool none = false;
  bool *left = leave != nullptr ? leave : &none;
  Reply reply;
  Failure f = transact(link, host, e, t, verdicts, &reply, left, before);
  if (!*left)
    for (Verdict &v : *verdicts)
      if (v.accepted && !f)
        v.text = reply.text;  // the text went, and reply is the verdict on it
  // Replies left unread when the transaction ended early are never read:
  // what comes of them now came unasked. Only QUIT's, or that of a text's
  // end left owed, may still be.
  if (link.quit != Link::kQuitSent && (leave == nullptr || !*leave))
    link.sock.due.clear();
  return f;
}

Failure dotreply(Link &link, bool alone, std::string *taken) {
  Reply reply;
  link.sock.timeout_ms = link.timeouts.dot;
  bool lost = get_server(link, &reply, kLineSize) < 0;  // what is held goes first
  if (lost || (alone && !verdictalone(link)))
    return lostreply(link, Phase::kDot, "the reply to the end of the message", true);
  if (!reply.positive())
    return refused(Phase::kDot, reply);
  if (taken != nullptr)
    *taken = reply.text;
  return Failure{};
}
