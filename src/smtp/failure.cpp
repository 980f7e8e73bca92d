#include "failure.h"

#include <cstring>

#include "ascii.h"
#include "clientlib.h"
#include "texts.h"

namespace {

bool refusal(const Failure &f) { return f.fault == Fault::kRefused || f.fault == Fault::kDeferred; }
bool lostlink(const Failure &f) { return f.fault == Fault::kLost || f.fault == Fault::kTimedOut; }
// A 421 in the place of any reply: the relay is closing the session (RFC
// 5321 3.8), and no QUIT goes after it.
bool endedbyrelay(const Failure &f) { return refusal(f) && f.reply.closing(); }

const char *phasename(Phase p) { return text::kPhaseNames[static_cast<int>(p)]; }

// The relay's text after its code, as a refusal of the text shows it: a
// backslash stands for a line break.
std::string echoed(const std::string &reply) {
  if (reply.size() < 5)
    return "";
  char shown[kLineSize];
  printable(reply.c_str() + 4, shown, sizeof shown);
  std::string out(shown);
  for (char &c : out)
    if (c == '\\')
      c = '\n';
  return out;
}

Told forsend(const Failure &f, const char *host) {
  Told t;
  t.end = f.quit ? LinkEnd::kQuit : LinkEnd::kDrop;
  switch (f.fault) {
    case Fault::kNone:  // told() answers a success
      break;
    case Fault::kRefused:
    case Fault::kDeferred:
      t.end = endedbyrelay(f) ? LinkEnd::kDrop : LinkEnd::kQuit;  // QUIT even after a refused greeting
      if (f.phase == Phase::kGreeting) {
        t.out = formatted(text::kUnexpectedGreeting, host, f.reply.code);
      } else if (f.reply.code == 999) {
        // The relay's own code for a client it will not serve at all.
        t.err = text::kCannotPost;
        t.afterend = true;
      } else if (f.phase == Phase::kDot) {
        t.out = text::kNotPosted + echoed(f.reply.text);
        t.afterend = true;
      } else {
        t.err = formatted(text::kRemoteError, printable(f.reply.text).c_str());
      }
      break;
    case Fault::kLost:
    case Fault::kTimedOut:
      if (f.phase == Phase::kConnect)
        t.out = formatted(text::kCouldNotConnect, host);
      else if (f.awaited.empty())
        t.err = formatted(f.fault == Fault::kTimedOut ? text::kTimedOutSending : text::kLostSending, host);
      else if (f.fault == Fault::kTimedOut)
        t.err = formatted(text::kTimedOutWaiting, f.awaited.c_str(), host, f.maybedelivered ? text::kMayHaveGone : "");
      else
        t.err = formatted(text::kLostWaiting, host, f.awaited.c_str());
      break;
    case Fault::kOutOfStep:
      t.end = LinkEnd::kOutOfStep;  // nothing more is sent, nothing awaited
      break;
    case Fault::kTls:
    case Fault::kAuth:
    case Fault::kLocal:
      if (f.phase == Phase::kText) {
        t.end = LinkEnd::kDrop;  // no dot line went out: the relay drops the transaction
        t.afterend = true;
        if (f.unreadable)
          t.err = formatted(text::kReadError, strerror(f.error), text::kNotSent);
      } else if (!f.detail.empty()) {
        t.err = formatted(text::kDetail, f.detail.c_str());
      }
      break;
  }
  return t;
}

Told forsendmail(const Failure &f, const char *host) {
  Told t;
  t.end = f.quit ? LinkEnd::kQuit : LinkEnd::kDrop;
  t.status = sysexits::kTempFail;
  const char *maybe = f.maybedelivered ? text::kSmMayHaveGone : "";
  switch (f.fault) {
    case Fault::kNone:  // told() answers a success
      break;
    case Fault::kRefused:
    case Fault::kDeferred:
      t.err = formatted(text::kSmRefused, host, phasename(f.phase), printable(f.reply.text).c_str());
      t.status = f.phase == Phase::kAuth              ? sysexits::kNoPerm
                 : f.fault == Fault::kDeferred       ? sysexits::kTempFail
                                                     : sysexits::kUnavailable;
      break;
    case Fault::kLost:
    case Fault::kTimedOut:
      if (f.phase == Phase::kConnect) {
        t.err = formatted(text::kSmNoConnection, host);
        t.status = f.unknownhost ? sysexits::kNoHost : sysexits::kTempFail;
      } else if (f.awaited.empty()) {
        t.err = formatted(f.fault == Fault::kTimedOut ? text::kSmTimedOutSending : text::kSmLostSending, host);
      } else {
        t.err = formatted(f.fault == Fault::kTimedOut ? text::kSmTimedOutWaiting : text::kSmLostWaiting,
                          f.awaited.c_str(), host, maybe);
      }
      break;
    case Fault::kOutOfStep:
      t.end = LinkEnd::kOutOfStep;
      t.status = sysexits::kProtocol;
      break;
    case Fault::kTls:
    case Fault::kAuth:
    case Fault::kLocal:
      if (f.fault == Fault::kLocal && f.phase == Phase::kText) {
        t.end = LinkEnd::kDrop;
        t.afterend = true;
        if (f.unreadable)
          t.err = formatted(text::kSmCannotRead, strerror(f.error));
        t.status = f.unreadable ? sysexits::kIoErr : sysexits::kDataErr;
        break;
      }
      if (!f.detail.empty())
        t.err = formatted(text::kSmDetail, f.detail.c_str());
      t.status = f.fault == Fault::kAuth ? sysexits::kNoPerm : sysexits::kUnavailable;
      break;
  }
  return t;
}

// A refusal: the session goes on, after RSET where the transaction may
// still be open. A refusal of the null sender is one for every bag.
void refusedbag(const Failure &f, BagPlace place, Told *t) {
  const char *stage = f.phase == Phase::kDot ? text::kBagText : phasename(f.phase);
  t->reason = formatted(text::kBagStage, stage, printable(f.reply.text).c_str());
  bool forgood = (f.phase == Phase::kDot || f.phase == Phase::kRcpt) && f.reply.permanent();
  t->bag = forgood ? BagFate::kRenamed : BagFate::kKept;
  if (endedbyrelay(f)) {  // the relay ends the session: nothing more goes on it
    t->end = LinkEnd::kDrop;
    t->over = true;
  } else if (place == BagPlace::kWindow) {  // each transaction began with RSET of its own
    t->end = LinkEnd::kOpen;
    t->over = f.phase == Phase::kMail || f.phase == Phase::kRset;
  } else if (f.phase == Phase::kMail) {
    t->end = LinkEnd::kQuit;
    t->over = true;
  } else {
    t->end = f.phase == Phase::kDot ? LinkEnd::kOpen : LinkEnd::kReset;
  }
}

// A reply that never came, or a text that could not go whole.
std::string lostreason(const Failure &f) {
  if (f.fault == Fault::kTimedOut)
    return f.awaited.empty() ? text::kBagTimedOutSending
                             : formatted(text::kBagTimedOutWaiting, f.awaited.c_str(),
                                         f.maybedelivered ? text::kBagMayHaveGone : "");
  return f.awaited.empty() ? text::kBagLostSending : formatted(text::kBagLostWaiting, f.awaited.c_str());
}

// The bag's line and fate; the session's own lines are send's, where the
// failure ends the session.
Told forsendbags(const Failure &f, const char *host, BagPlace place) {
  Told t;
  t.bag = BagFate::kKept;
  t.over = true;
  if (place == BagPlace::kBehind) {
    t.reason = f.fault == Fault::kTimedOut ? text::kBagTimedOutBefore : text::kBagLostBefore;
    t.end = LinkEnd::kOpen;  // ended once, by the failure's own bag
  } else if (refusal(f)) {
    t.over = false;
    refusedbag(f, place, &t);
    t.status = t.bag == BagFate::kKept ? 1 : 0;
  } else if (f.fault == Fault::kOutOfStep) {
    t.reason = std::string(text::kBagOutOfStep) + (f.maybedelivered ? text::kBagMayHaveGone : "");
    t.end = place == BagPlace::kWindow ? LinkEnd::kOpen : LinkEnd::kOutOfStep;
  } else if (f.phase == Phase::kText && !lostlink(f)) {
    t.reason = f.unreadable ? formatted(text::kBagUnreadable, strerror(f.error)) : text::kBagHeaderBlock;
    t.end = LinkEnd::kDrop;  // no end of the text went: the relay drops it
  } else if (f.fault == Fault::kLocal && f.phase == Phase::kMail) {
    t.reason = f.detail;  // this relay cannot take this bag; no transaction began
    t.end = LinkEnd::kOpen;
    t.over = false;
  } else {
    Told said = forsend(f, host);
    t.out = said.out;
    t.err = said.err;
    t.afterend = said.afterend;
    t.end = said.end;
    t.reason = lostlink(f) ? lostreason(f) : f.detail;
  }
  return t;
}

// A success is the same for every front end: the link stays open for what
// comes next, and a bag that went is removed.
Told succeeded(FrontEnd front) {
  Told t;
  t.status = 0;
  t.end = LinkEnd::kOpen;
  if (front == FrontEnd::kSendbags)
    t.bag = BagFate::kRemoved;
  return t;
}

}  // namespace

Told told(const Failure &failure, FrontEnd front, const char *host, BagPlace place) {
  if (!failure)
    return succeeded(front);
  switch (front) {
    case FrontEnd::kSend:
      break;
    case FrontEnd::kSendmail:
      return forsendmail(failure, host);
    case FrontEnd::kSendbags:
      return forsendbags(failure, host, place);
  }
  return forsend(failure, host);
}

std::string toldwords(std::string line) {
  if (line.compare(0, strlen(text::kSmPrefix), text::kSmPrefix) == 0)
    line.erase(0, strlen(text::kSmPrefix));
  return line;
}

std::string logreason(const Failure &f, const char *host) {
  if (!f.reply.text.empty() && (f.phase == Phase::kAuth || f.fault == Fault::kAuth)) {
    std::string code = f.reply.text.substr(0, 3);
    if (!f.reply.enhanced.empty())
      code += " " + f.reply.enhanced;
    return code + " authentication refused";
  }
  if (!f.reply.text.empty())
    return f.reply.text;
  Told t = told(f, FrontEnd::kSendmail, host);
  return toldwords(t.err.empty() ? t.out : t.err);
}
