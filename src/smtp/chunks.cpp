#include "chunks.h"

#include <cstdio>
#include <string>

#include "commands.h"
#include "envelope.h"

Failure Chunks::send(Chunk &chunk, bool last, bool quit) {
  if (pipelining_)
    if (Failure f = collect(false))
      return f;
  if (refusal_)
    return stop();
  const std::string command = bdatcommand(chunk.size(), last);
  const char *bdat = command.c_str();
  SockStream &s = link_.sock;
  s.timeout_ms = link_.timeouts.text;
  // The command, its chunk and any QUIT in one write, straight from the
  // chunk's own memory.
  std::string head = std::string(bdat) + "\r\n";
  size_t n;
  const char *start = chunk.framed(head, quit ? "QUIT\r\n" : "", &n);
  if (sockinstep(s)) {  // shown as it goes; nothing goes out of step
    echo_server(link_, bdat);
    sockowe(s);
    ++owed_;
    if (quit) {
      sockowe(s, "QUIT");
      link_.quit = Link::kQuitSent;
    }
  }
  if (sockwrite(s, start, n) < 0) {
    s.due.clear();
    owed_ = 0;
    if (link_.lost() == SockStream::kClosing)
      return lostreply(link_, Phase::kText, "");
    if (link_.lost() == SockStream::kOutOfStep || link_.lost() == SockStream::kTimedOut) {
      Failure f;  // the text never went whole: nothing is delivered
      f.fault = link_.lost() == SockStream::kTimedOut ? Fault::kTimedOut : Fault::kOutOfStep;
      f.phase = Phase::kText;
      return f;
    }
    return lostreply(link_, Phase::kText, std::string("the reply to ") + bdat);
  }
  last_ = last;
  if (!pipelining_)
    if (Failure f = collect(true))
      return f;
  if (last && !pipelining_)
    return finish();  // the verdict is read: what waits behind it decides
  return refusal_ ? stop() : Failure{};
}

Failure Chunks::finish() {
  if (finished_)
    return ended_;
  finished_ = true;
  if (Failure f = collect(true))
    return ended_ = f;
  if (link_.quit == Link::kQuitSent)
    quitreply(link_);  // whatever comes now is its reply
  else if (!verdictalone(link_))
    return ended_ = lostreply(link_, Phase::kDot, "the reply to the end of the message", true);
  return ended_ = refusal_ ? stop() : Failure{};
}

Failure Chunks::collect(bool all) {
  SockStream &s = link_.sock;
  while (owed_ > 0 && (all || sockwaiting(s))) {
    s.timeout_ms = owed_ == 1 && last_ ? link_.timeouts.dot : link_.timeouts.command;
    int r = get_server(link_, &reply_, kLineSize);
    --owed_;
    if (r < 0) {
      owed_ = 0;  // after LAST went, the text may be in
      return last_ ? lostreply(link_, Phase::kDot, "the reply to the end of the message", true)
                   : lostreply(link_, Phase::kText, "the reply to BDAT");
    }
    if (reply_.closing()) {
      owed_ = 0;  // none of the others come: the session is over
      refusal_ = refused(Phase::kDot, reply_);
      refusedmid_ = false;
      return refusal_;
    }
    if (!reply_.positive() && !refusal_) {
      refusal_ = refused(Phase::kDot, reply_);
      refusedmid_ = owed_ > 0 || !last_;
    }
  }
  return Failure{};
}

Failure Chunks::stop() {
  if (Failure f = collect(true))
    return f;
  if (refusedmid_ && link_.quit == Link::kQuitUnsent)
    if (Failure f = resetsession(link_); f && f.fault != Fault::kRefused && f.fault != Fault::kDeferred)
      return f;
  return refusal_;
}
