// The window's settling: what its owner is told of each transaction for
// each run of the relay's replies, against a scripted relay.
#include "window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clientlib.h"
#include "scriptedrelay.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Indexed by the numeric value of Settled, as kFault and kPhase are by Fault and Phase. The order
// must follow each enum, because a value inserted there would shift the words here and make the
// table below compare against the wrong ones.
const char *const kHow[] = {"stands", "out of step", "cut short", "closed at RSET", "closed before", "behind"};
const char *const kFault[] = {"", "refused", "deferred", "lost", "timed out", "out of step", "tls", "auth", "local"};
const char *const kPhase[] = {"connect", "greeting", "hello", "STARTTLS", "AUTH", "MAIL",
                              "RCPT",    "DATA",     "text",  "dot",      "RSET"};

// A failure as the table below writes it: "deferred MAIL 452 full".
std::string shown(const Failure &f) {
  if (!f)
    return "";
  std::string s = std::string(kFault[static_cast<int>(f.fault)]) + " " + kPhase[static_cast<int>(f.phase)];
  // The reply is left off when it has no text, so a failure without one reads "lost RCPT" with no
  // trailing space.
  return f.reply.text.empty() ? s : s + " " + f.reply.text;
}

// Three transactions, to a, b and c, in a window on a link of their own.
struct Three {
  std::unique_ptr<Link> owned = std::make_unique<Link>();
  // Bound to what owned points at, so owned has to be declared first: members are initialized in
  // declaration order.
  Link &link = *owned;
  ScriptedRelay relay;
  Window window;
  std::string wire;  // what they put on the wire, NOOP behind them

  Three() {
    link.sock.transport = &relay;
    // The expected wire leans on these: BDAT in place of DATA, and SIZE= on MAIL.
    link.capabilities = {"PIPELINING", "CHUNKING", "SIZE"};
    Envelope e;
    e.extended = true;
    e.strict = true;
    e.sender = "joe";
    TextSource text;
    text.received = "Received: by alpha";
    text.size = [](const WireCount &) { return 27LL; };
    for (std::string to : {"a", "b", "c"}) {
      // The body has bare LF line ends, while the chunk expected on the wire has CRLF.
      std::string body = "Subject: " + to + "\n\ntext\n";
      // The stream reads straight from body's buffer, so it is closed before body goes out of
      // scope at the end of the pass.
      FILE *in = fmemopen(body.data(), body.size(), "rb");
      text.in = in;
      e.recipients = {to};
      // The last argument is false for a alone, matching the wire below, where RSET goes before b
      // and c but not before a. A fatal ASSERT could not be used here, since it returns from the
      // function and this is a constructor.
      EXPECT_FALSE(window.send(link, "relay", e, text, to != "a")) << to;
      fclose(in);
      // For a: 20 octets of Received, 12 of Subject, 2 for the blank line and 6 of text, each with
      // its CRLF, make 40, so both SIZE= and BDAT carry 40.
      std::string chunk = "Received: by alpha\r\nSubject: " + to + "\r\n\r\ntext\r\n";
      std::string n = std::to_string(chunk.size());
      wire += std::string(to == "a" ? "" : "RSET\r\n") + "MAIL FROM:<joe> SIZE=" + n + "\r\nRCPT TO:<" + to +
              ">\r\nBDAT " + n + " LAST\r\n" + chunk;
    }
    wire += "NOOP\r\n";
  }
  // The body runs while relay still exists. Members are destroyed in reverse order, so relay goes
  // before the link whose sock points at it.
  ~Three() { link.sock.reset(-1); }
};

}  // namespace

TEST(WindowDrain, EachTransactionIsToldHowItSettled) {
  // Three replies, to MAIL, RCPT and the text; b and c have a fourth in front for their RSET. With
  // NOOP's, a full script holds 12.
  const std::deque<std::string> a = {"250 ok", "250 a", "250 queued a"};
  const std::deque<std::string> b = {"250 reset", "250 ok", "250 b", "250 queued b"};
  const std::deque<std::string> c = {"250 reset", "250 ok", "250 c", "250 queued c"};
  struct Case {
    const char *what;
    std::deque<std::string> b;  // the replies in the place of b's, RSET first
    std::vector<std::string> told;  // what the owner is told, in order
    const char *stop;  // the window's end: why it stopped, "" when nothing did
    // False in just the three rows where the replies fall out of step; a 421 or a lost reply still
    // gives true.
    bool ended;
    // A row may stop after ended and take the defaults, but one that sets noop must spell out
    // capped too, as the refused NOOP does.
    bool capped = false;  // the owner takes a 4xx to MAIL out of the window
    const char *noop = "250 noop";  // the reply in the place of NOOP's
  } cases[] = {
      {"all accepted", b,
       {"a stands [+250 a / 250 queued a]", "b stands [+250 b / 250 queued b]", "c stands [+250 c / 250 queued c]"},
       "", true},
      {"a refused RCPT", {"250 reset", "250 ok", "550 no b", "554 no valid recipients"},
       {"a stands [+250 a / 250 queued a]", "b stands [-550 no b]", "c stands [+250 c / 250 queued c]"}, "", true},
      {"a 452 to the text", {"250 reset", "250 ok", "250 b", "452 4.3.1 full"},
       {"a stands [+250 a / 250 queued a]", "b stands: deferred dot 452 4.3.1 full [+250 b / ]",
        "c stands [+250 c / 250 queued c]"},
       "", true},
      {"a 452 to MAIL", {"250 reset", "452 4.5.3 too many", "503 no MAIL", "503 no MAIL"},
       {"a stands [+250 a / 250 queued a]", "b stands: deferred MAIL 452 4.5.3 too many [-503 no MAIL]",
        "c stands [+250 c / 250 queued c]"},
       "", true},
      {"a 452 to MAIL taken out", {"250 reset", "452 4.5.3 too many", "503 no MAIL", "503 no MAIL"},
       {"a stands [+250 a / 250 queued a]", "b taken out", "c stands [+250 c / 250 queued c]"}, "", true, true},
      // Every reply has come by the first read: one too many is seen at once.
      {"a stray line", {"250 reset", "250 ok\r\n250 stray", "250 b", "250 queued b"},
       {"a out of step: out of step dot", "b out of step: out of step dot", "c out of step: out of step dot"},
       "out of step dot", false},
      {"a 421 mid-window", {"250 reset", "250 ok", "421 4.3.2 closing"},
       {"a stands [+250 a / 250 queued a]", "b stands: deferred RCPT 421 4.3.2 closing [-]",
        "c closed before: deferred RCPT 421 4.3.2 closing"},
       "deferred RCPT 421 4.3.2 closing", true},
      {"a 421 to RSET", {"421 4.3.2 closing"},
       {"a stands [+250 a / 250 queued a]", "b closed at RSET: deferred RSET 421 4.3.2 closing",
        "c closed before: deferred RSET 421 4.3.2 closing"},
       "deferred RSET 421 4.3.2 closing", true},
      {"a refused RSET", {"503 no", "250 ok", "250 b", "250 queued b"},
       {"a out of step: out of step dot", "b out of step: out of step dot", "c out of step: out of step dot"},
       "out of step dot", false},
      {"a refused NOOP", b,
       {"a stands [+250 a / 250 queued a]", "b stands [+250 b / 250 queued b]", "c out of step: out of step dot"},
       "out of step dot", false, false, "554 no"},
      {"a reply that never came", {"250 reset", "250 ok", ""},
       {"a stands [+250 a / 250 queued a]", "b cut short: lost RCPT", "c behind: lost RCPT"}, "lost RCPT", true},
  };
  // The reply behind a transaction decides whether it is believed: a refused RSET for b puts a
  // itself out of step, and a refused NOOP does so to c, while a 421 to b's RSET leaves a
  // standing.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Three w;
    // The script is filled after Three's constructor has done its sends, so the commands go out
    // before any reply is laid down.
    w.relay.script = a;
    // A row may give fewer than four replies for b; c's then follow directly.
    w.relay.script.insert(w.relay.script.end(), k.b.begin(), k.b.end());
    w.relay.script.insert(w.relay.script.end(), c.begin(), c.end());
    w.relay.script.push_back(k.noop);
    const char *names[] = {"a", "b", "c"};
    std::vector<std::string> told;
    auto record = [&](size_t i, Settled how, const Failure &f, const std::vector<Verdict> &verdicts) {
      std::string line = std::string(names[i]) + " " + kHow[static_cast<int>(how)];
      if (f)
        line += ": " + shown(f);
      // Each transaction has one recipient, so at most one bracket. A 452 to the text gives "[+250
      // b / ]": RCPT was accepted, and the failure carries the 452 instead of the verdict.
      for (const Verdict &v : verdicts)
        line += " [" + (v.accepted ? "+" + v.reply.text + " / " + v.text : "-" + v.reply.text) + "]";
      told.push_back(line);
      // A refused recipient alone still returns true, since it comes as a verdict and not as a
      // failure; a 452 to the text returns false.
      return how == Settled::kStands && !f;
    };
    auto hold = [&](size_t i, const Failure &f) {
      // Only a deferred MAIL in a capped row is turned down. The two rows with a 452 to MAIL have
      // the same replies and differ in this alone: the one taken out gets no line from record for
      // b.
      if (!k.capped || f.fault != Fault::kDeferred || f.phase != Phase::kMail)
        return true;
      told.push_back(std::string(names[i]) + " taken out");
      return false;
    };
    // Keeps what drain writes to stderr out of the test's output; the text is dropped, not
    // checked.
    CaptureStderr();
    WindowEnd end = w.window.drain(w.link, record, hold);
    GetCapturedStderr();
    EXPECT_EQ(told, k.told);
    EXPECT_EQ(shown(end.stop), k.stop);
    EXPECT_FALSE(end.after) << "nothing waits behind the replies read";
    EXPECT_EQ(end.ended, k.ended);
    // Holds for every row: the window is left empty even when it stopped early.
    EXPECT_EQ(w.window.size(), 0u);
    // The same bytes are expected whatever the replies were, so a refusal of b takes nothing of
    // c's off the wire.
    EXPECT_EQ(w.relay.sent, w.wire);
    EXPECT_EQ(w.link.sock.due.size(), 0u);
  }
}
