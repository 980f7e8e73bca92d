// The table from a failure to what each front end says of it, the exit
// status and the bag's fate: one row per failure that the front ends tell
// apart.
#include "failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

namespace {

constexpr FrontEnd S = FrontEnd::kSend, M = FrontEnd::kSendmail, B = FrontEnd::kSendbags;
constexpr BagPlace kAlone = BagPlace::kAlone, kWindow = BagPlace::kWindow, kBehind = BagPlace::kBehind;
constexpr BagFate kNoBag = BagFate::kNone, kRemoved = BagFate::kRemoved, kKept = BagFate::kKept,
                  kBad = BagFate::kRenamed;
constexpr LinkEnd kOpen = LinkEnd::kOpen, kReset = LinkEnd::kReset, kQuit = LinkEnd::kQuit, kDrop = LinkEnd::kDrop,
                  kStep = LinkEnd::kOutOfStep;

Failure make(Fault fault, Phase phase, const char *reply = "", const char *awaited = "") {
  Failure f;
  f.fault = fault;
  f.phase = phase;
  f.reply = parsereply(reply);
  f.awaited = awaited;
  f.quit = fault == Fault::kRefused || fault == Fault::kDeferred;
  return f;
}

Failure with(Failure f, void (*change)(Failure &)) {
  change(f);
  return f;
}

// The failures of the rows, by name.
const Failure kNothing{};
const Failure kGreeting = with(make(Fault::kRefused, Phase::kGreeting, "554"), [](Failure &f) { f.quit = false; });
const Failure kHelo = make(Fault::kRefused, Phase::kHello, "501 5.5.4 who\r\n");
const Failure kMailFor = make(Fault::kRefused, Phase::kMail, "553 5.7.1 not you");
const Failure kMailNow = make(Fault::kDeferred, Phase::kMail, "421 4.3.2 busy");
const Failure kRcptFor = make(Fault::kRefused, Phase::kRcpt, "550 5.1.1 no\tbob");
const Failure kRcptNow = make(Fault::kDeferred, Phase::kRcpt, "451 later");
const Failure kData = make(Fault::kDeferred, Phase::kData, "451 no DATA now");
const Failure kDotFor = make(Fault::kRefused, Phase::kDot, "554 5.7.1 spam\\really\x01");
const Failure kDotNow = make(Fault::kDeferred, Phase::kDot, "452 full");
const Failure kRset = make(Fault::kRefused, Phase::kRset, "502 no RSET");
const Failure k999 = make(Fault::kRefused, Phase::kMail, "999 go away");
const Failure kAuthRefused = make(Fault::kRefused, Phase::kAuth, "535 5.7.8 no");
const Failure kNoConnection = make(Fault::kLost, Phase::kConnect);
const Failure kNoHost = with(kNoConnection, [](Failure &f) { f.unknownhost = true; });
const Failure kLostRcpt = with(make(Fault::kLost, Phase::kRcpt, "", "the reply to RCPT TO:<a>"),
                               [](Failure &f) { f.quit = true; });
const Failure kResetInText = make(Fault::kLost, Phase::kText, "", "the reply to BDAT");
const Failure kLostSending = make(Fault::kLost, Phase::kText);
const Failure kSilentSending = make(Fault::kTimedOut, Phase::kText);
const Failure kSilentDot = with(make(Fault::kTimedOut, Phase::kDot, "", "the reply to the end of the message"),
                                [](Failure &f) { f.maybedelivered = true; });
const Failure kLostDot = with(kSilentDot, [](Failure &f) { f.fault = Fault::kLost; });
const Failure kOutOfStep = make(Fault::kOutOfStep, Phase::kMail);
const Failure kLateOutOfStep = with(make(Fault::kOutOfStep, Phase::kDot), [](Failure &f) { f.maybedelivered = true; });
const Failure kNoTls = with(make(Fault::kTls, Phase::kStartTls), [](Failure &f) {
  f.detail = "relay does not offer STARTTLS, and the configuration asks for TLS.";
  f.quit = true;
});
const Failure kTlsSaid = make(Fault::kTls, Phase::kConnect);  // the TLS layer said why
const Failure kNoAuth = with(make(Fault::kAuth, Phase::kAuth), [](Failure &f) { f.detail = "no AUTH"; });
const Failure kTooLarge = with(make(Fault::kLocal, Phase::kMail), [](Failure &f) {
  f.detail = "too large";
  f.quit = true;
});
const Failure kUnreadable = with(make(Fault::kLocal, Phase::kText), [](Failure &f) {
  f.unreadable = true;
  f.error = EIO;
});
// The header block too long to remove its Bcc fields: said where it was
// found, and no read failed, whatever errno held then.
const Failure kHeaderBlock = with(make(Fault::kLocal, Phase::kText), [](Failure &f) { f.error = EAGAIN; });

struct Row {
  const char *what;
  const Failure &f;
  FrontEnd front;
  BagPlace place;
  std::string out, err;
  bool afterend;
  LinkEnd end;
  int status;
  BagFate bag;
  std::string reason;
  bool over;
};

const std::string kStepped = "the relay's replies are out of step";
const std::string kMay = "; it may have been delivered";

const Row kRows[] = {
    // send: the texts of send.1, fixed.
    {"nothing", kNothing, S, kAlone, "", "", false, kOpen, 0, kNoBag, "", false},
    {"greeting", kGreeting, S, kAlone, "Unexpected response code from relay news server: 554\n", "", false, kQuit, 1,
     kNoBag, "", false},
    {"HELO", kHelo, S, kAlone, "", "*** Remote error: 501 5.5.4 who??\n", false, kQuit, 1, kNoBag, "", false},
    {"999", k999, S, kAlone, "", "Sorry, you can't post from this machine.\n", true, kQuit, 1, kNoBag, "", false},
    {"text refused", kDotFor, S, kAlone, "Article not accepted by server; not posted.\n5.7.1 spam\nreally?", "", true,
     kQuit, 1, kNoBag, "", false},
    {"no connection", kNoConnection, S, kAlone, "Couldn't connect to relay mail server, try again later.\n", "",
     false, kDrop, 1, kNoBag, "", false},
    {"lost at RCPT", kLostRcpt, S, kAlone, "", "Lost the connection to relay while waiting for the reply to RCPT TO:<a>.\n",
     false, kQuit, 1, kNoBag, "", false},
    {"reset in the text", kResetInText, S, kAlone, "", "Lost the connection to relay while waiting for the reply to BDAT.\n",
     false, kDrop, 1, kNoBag, "", false},
    {"lost sending", kLostSending, S, kAlone, "", "Lost the connection to relay while sending the message text.\n",
     false, kDrop, 1, kNoBag, "", false},
    {"silent sending", kSilentSending, S, kAlone, "", "Timed out sending the message text to relay.\n", false, kDrop,
     1, kNoBag, "", false},
    {"silent after the dot", kSilentDot, S, kAlone, "",
     "Timed out waiting for the reply to the end of the message from relay. The message may have been delivered: "
     "check before sending it again.\n",
     false, kDrop, 1, kNoBag, "", false},
    {"out of step", kOutOfStep, S, kAlone, "", "", false, kStep, 1, kNoBag, "", false},
    {"TLS", kNoTls, S, kAlone, "", "relay does not offer STARTTLS, and the configuration asks for TLS.\n", false, kQuit,
     1, kNoBag, "", false},
    {"TLS said", kTlsSaid, S, kAlone, "", "", false, kDrop, 1, kNoBag, "", false},
    {"unreadable", kUnreadable, S, kAlone, "",
     "Error reading the message from standard input: Input/output error; the message was not sent\n", true, kDrop, 1,
     kNoBag, "", false},
    {"header block", kHeaderBlock, S, kAlone, "", "", true, kDrop, 1, kNoBag, "", false},

    // sendmail: sysexits, a line each after "sendmail: ".
    {"nothing", kNothing, M, kAlone, "", "", false, kOpen, 0, kNoBag, "", false},
    {"sender refused", kMailFor, M, kAlone, "", "sendmail: relay refused MAIL FROM: 553 5.7.1 not you\n", false, kQuit,
     69, kNoBag, "", false},
    {"sender deferred", kMailNow, M, kAlone, "", "sendmail: relay refused MAIL FROM: 421 4.3.2 busy\n", false, kQuit,
     75, kNoBag, "", false},
    {"text refused", kDotFor, M, kAlone, "",
     "sendmail: relay refused the end of the text: 554 5.7.1 spam\\really?\n", false, kQuit, 69, kNoBag, "", false},
    {"AUTH refused", kAuthRefused, M, kAlone, "", "sendmail: relay refused AUTH: 535 5.7.8 no\n", false, kQuit, 77,
     kNoBag, "", false},
    {"greeting", kGreeting, M, kAlone, "", "sendmail: relay refused the greeting: 554\n", false, kDrop, 69, kNoBag, "",
     false},
    {"no connection", kNoConnection, M, kAlone, "", "sendmail: no connection to relay\n", false, kDrop, 75, kNoBag, "",
     false},
    {"unknown host", kNoHost, M, kAlone, "", "sendmail: no connection to relay\n", false, kDrop, 68, kNoBag, "", false},
    {"lost at RCPT", kLostRcpt, M, kAlone, "",
     "sendmail: lost the connection waiting for the reply to RCPT TO:<a> from relay\n", false, kQuit, 75, kNoBag, "",
     false},
    {"lost after the dot", kLostDot, M, kAlone, "",
     "sendmail: lost the connection waiting for the reply to the end of the message from relay; the message may "
     "have been delivered\n",
     false, kDrop, 75, kNoBag, "", false},
    {"silent sending", kSilentSending, M, kAlone, "", "sendmail: timed out sending the message to relay\n", false,
     kDrop, 75, kNoBag, "", false},
    {"lost sending", kLostSending, M, kAlone, "", "sendmail: lost the connection sending the message to relay\n",
     false, kDrop, 75, kNoBag, "", false},
    {"out of step", kOutOfStep, M, kAlone, "", "", false, kStep, 76, kNoBag, "", false},
    {"TLS", kNoTls, M, kAlone, "", "sendmail: relay does not offer STARTTLS, and the configuration asks for TLS.\n",
     false, kQuit, 69, kNoBag, "", false},
    {"AUTH", kNoAuth, M, kAlone, "", "sendmail: no AUTH\n", false, kDrop, 77, kNoBag, "", false},
    {"too large", kTooLarge, M, kAlone, "", "sendmail: too large\n", false, kQuit, 69, kNoBag, "", false},
    {"unreadable", kUnreadable, M, kAlone, "", "sendmail: cannot read the message: Input/output error\n", true, kDrop,
     74, kNoBag, "", false},
    {"header block", kHeaderBlock, M, kAlone, "", "", true, kDrop, 65, kNoBag, "", false},

    // sendbags, a bag sent alone: its line, and send's words where the
    // failure ends the session.
    {"delivered", kNothing, B, kAlone, "", "", false, kOpen, 0, kRemoved, "", false},
    {"recipient refused", kRcptFor, B, kAlone, "", "", false, kReset, 0, kBad, "RCPT TO: 550 5.1.1 no\tbob", false},
    {"recipient deferred", kRcptNow, B, kAlone, "", "", false, kReset, 1, kKept, "RCPT TO: 451 later", false},
    {"null sender refused", kMailFor, B, kAlone, "", "", false, kQuit, 1, kKept, "MAIL FROM: 553 5.7.1 not you", true},
    {"DATA deferred", kData, B, kAlone, "", "", false, kReset, 1, kKept, "DATA: 451 no DATA now", false},
    {"text refused", kDotFor, B, kAlone, "", "", false, kOpen, 0, kBad, "the message: 554 5.7.1 spam\\really?", false},
    {"text deferred", kDotNow, B, kAlone, "", "", false, kOpen, 1, kKept, "the message: 452 full", false},
    {"lost at RCPT", kLostRcpt, B, kAlone, "", "Lost the connection to relay while waiting for the reply to RCPT TO:<a>.\n",
     false, kQuit, 1, kKept, "lost the connection while waiting for the reply to RCPT TO:<a>", true},
    {"reset in the text", kResetInText, B, kAlone, "",
     "Lost the connection to relay while waiting for the reply to BDAT.\n", false, kDrop, 1, kKept,
     "lost the connection while waiting for the reply to BDAT", true},
    {"silent sending", kSilentSending, B, kAlone, "", "Timed out sending the message text to relay.\n", false, kDrop,
     1, kKept, "timed out sending the text", true},
    {"silent after the dot", kSilentDot, B, kAlone, "",
     "Timed out waiting for the reply to the end of the message from relay. The message may have been delivered: "
     "check before sending it again.\n",
     false, kDrop, 1, kKept, "timed out waiting for the reply to the end of the message" + kMay, true},
    {"out of step", kOutOfStep, B, kAlone, "", "", false, kStep, 1, kKept, kStepped, true},
    {"out of step after the dot", kLateOutOfStep, B, kAlone, "", "", false, kStep, 1, kKept, kStepped + kMay, true},
    {"too large for the relay", kTooLarge, B, kAlone, "", "", false, kOpen, 1, kKept, "too large", false},
    {"unreadable", kUnreadable, B, kAlone, "", "", false, kDrop, 1, kKept, "cannot read the text: Input/output error",
     true},
    {"header block", kHeaderBlock, B, kAlone, "", "", false, kDrop, 1, kKept, "its header block cannot be sent", true},

    // sendbags, a bag in a window: the session goes on behind it, or ends
    // once for all of them.
    {"window: delivered", kNothing, B, kWindow, "", "", false, kOpen, 0, kRemoved, "", false},
    {"window: recipient refused", kRcptFor, B, kWindow, "", "", false, kOpen, 0, kBad, "RCPT TO: 550 5.1.1 no\tbob",
     false},
    {"window: null sender refused", kMailFor, B, kWindow, "", "", false, kOpen, 1, kKept,
     "MAIL FROM: 553 5.7.1 not you", true},
    {"window: RSET refused", kRset, B, kWindow, "", "", false, kOpen, 1, kKept, "RSET: 502 no RSET", true},
    {"window: text refused", kDotFor, B, kWindow, "", "", false, kOpen, 0, kBad, "the message: 554 5.7.1 spam\\really?",
     false},
    {"window: out of step", kLateOutOfStep, B, kWindow, "", "", false, kOpen, 1, kKept, kStepped + kMay, true},
    {"behind a lost reply", kLostDot, B, kBehind, "", "", false, kOpen, 1, kKept,
     "lost the connection before the replies to its transaction", true},
    {"behind a silent relay", kSilentDot, B, kBehind, "", "", false, kOpen, 1, kKept,
     "timed out before the replies to its transaction" + kMay, true},
};

TEST(Failure, EachFrontEndTellsEachFailure) {
  for (const Row &r : kRows) {
    const char *front = r.front == S ? "send" : r.front == M ? "sendmail" : "sendbags";
    Told t = told(r.f, r.front, "relay", r.place);
    SCOPED_TRACE(std::string(front) + ": " + r.what);
    EXPECT_EQ(t.out, r.out);
    EXPECT_EQ(t.err, r.err);
    EXPECT_EQ(t.afterend, r.afterend);
    EXPECT_EQ(t.end, r.end);
    EXPECT_EQ(t.status, r.status);
    EXPECT_EQ(t.bag, r.bag);
    EXPECT_EQ(t.reason, r.reason);
    EXPECT_EQ(t.over, r.over);
  }
}

}  // namespace
