// The mail transaction through a scripted transport: what is written, in
// which writes, and what each reply makes of it, without a network.
#include "transaction.h"
#include "window.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "clientlib.h"
#include "message.h"
#include "scriptedrelay.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// The common ground of the transaction tests: a link whose socket talks to the scripted relay, an
// envelope from joe to bob and eve, and a short text read from memory. A test sets the keywords
// offered and e.extended, then calls run() with the replies. Tests that need a clean session make
// a Link and a relay of their own and borrow only the envelope and the text.
struct Engine : testing::Test {
  std::unique_ptr<Link> owned = std::make_unique<Link>();
  Link &link = *owned;
  ScriptedRelay relay;
  Envelope e;
  TextSource text;
  // Lines end in a bare LF and one starts with a dot, so that both the change to CR LF and the
  // doubling of the dot show on the wire. It must outlive in, which reads from this buffer.
  std::string body = "Subject: hi\n\n.dot\nend\n";
  FILE *in = nullptr;
  MessageCopy copy;
  // One entry for each recipient, in the order of e.recipients.
  std::vector<Verdict> verdicts;

  void SetUp() override {
    link.sock.transport = &relay;
    e.sender = "joe";
    e.recipients = {"bob", "eve"};
    in = fmemopen(body.data(), body.size(), "rb");
    text.in = in;
    text.received = "Received: by alpha";
    text.copy = &copy;
  }
  // Closes the stream that SetUp opened. A test that points text.in at a stream of its own closes
  // that one itself.
  void TearDown() override { fclose(in); }
  // Replaces the whole list, so keywords of an earlier case do not linger.
  void offers(std::vector<std::string> keywords) { link.capabilities = std::move(keywords); }
  // Replaces the script, runs one transaction and keeps what it showed on stderr in transcript.
  // relay.sent and relay.writes are not cleared, so a second run adds to them.
  Failure run(std::deque<std::string> script) {
    relay.script = std::move(script);
    CaptureStderr();
    Failure f = mailtransaction(link, "relay", e, text, &verdicts);
    transcript = GetCapturedStderr();
    return f;
  }
  std::string transcript;
};

// The fixture's text as DATA carries it: trace line first, CR LF at each line end, the leading dot
// doubled, and the dot line last.
const char kWired[] = "Received: by alpha\r\nSubject: hi\r\n\r\n..dot\r\nend\r\n.\r\n";

}  // namespace

TEST_F(Engine, PlainDialogueOneCommandAtATime) {
  Failure f = run({"250 ok", "250 bob", "550 no eve", "354 go", "250 queued"});
  EXPECT_FALSE(f);
  EXPECT_EQ(relay.sent, std::string("MAIL FROM: <joe>\r\nRCPT TO: <bob>\r\nRCPT TO: <eve>\r\nDATA\r\n") + kWired);
  EXPECT_EQ(relay.writes.size(), 5u) << "each command waits for the reply before it; the text goes in one write";
  ASSERT_EQ(verdicts.size(), 2u);
  EXPECT_TRUE(verdicts[0].accepted);
  EXPECT_FALSE(verdicts[1].accepted);
  EXPECT_EQ(verdicts[1].reply.text, "550 no eve");
  EXPECT_EQ(transcript,
            ">>> MAIL FROM: <joe>\n>>> RCPT TO: <bob>\n*** Accepted: bob\n>>> RCPT TO: <eve>\n"
            "*** Email address not accepted: eve\n>>> DATA\n");
  EXPECT_EQ(std::string(copy.bouncemsg, static_cast<size_t>(copy.copylen)), "Subject: hi\r\n\r\n.dot\r\nend\r\n")
      << "the copy keeps the text as read";
}

TEST_F(Engine, PipeliningSendsTheEnvelopeInOneWrite) {
  e.extended = true;
  offers({"PIPELINING", "8BITMIME", "SIZE 1000"});
  // The true count of the fixture's text is 26, so the 27 shows that the figure comes from this
  // function. The trace line adds 18 bytes and CR LF: 27 + 20 = 47, the SIZE expected below.
  text.size = [](const WireCount &) { return 27LL; };  // the text's own bytes, as RFC 1870 counts them
  Failure f = run({"250 ok", "250 bob", "250 eve", "354 go", "250 queued"});
  EXPECT_FALSE(f);
  // DATA may close the first flight, but the text has to wait for the 354, so there are two
  // writes.
  ASSERT_EQ(relay.writes.size(), 2u);
  EXPECT_EQ(relay.writes[0],
            "MAIL FROM:<joe> SIZE=47 BODY=8BITMIME\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\n");
  EXPECT_EQ(relay.writes[1], kWired);
  EXPECT_EQ(transcript,
            ">>> MAIL FROM:<joe> SIZE=47 BODY=8BITMIME\n>>> RCPT TO:<bob>\n*** Accepted: bob\n"
            ">>> RCPT TO:<eve>\n*** Accepted: eve\n>>> DATA\n");
}

TEST_F(Engine, EveryRefusalPointIsAFailureValue) {
  struct Case {
    const char *what;
    bool pipelining;
    std::deque<std::string> script;
    Fault fault;
    Phase phase;
    const char *reply;
    bool maybedelivered;
    const char *sentafter;  // how the bytes sent end
  } cases[] = {
      {"MAIL refused", false, {"550 no"}, Fault::kRefused, Phase::kMail, "550 no", false, "MAIL FROM:<joe>\r\n"},
      {"MAIL deferred", false, {"451 later"}, Fault::kDeferred, Phase::kMail, "451 later", false, "<joe>\r\n"},
      {"MAIL refused, sent ahead", true, {"550 no", "503 a", "503 b", "503 c"}, Fault::kRefused, Phase::kMail,
       "550 no", false, "DATA\r\n"},
      {"DATA refused", false, {"250 ok", "250 bob", "250 eve", "554 no data"}, Fault::kRefused, Phase::kData,
       "554 no data", false, "DATA\r\n"},
      {"text refused", false, {"250 ok", "250 bob", "250 eve", "354 go", "554 spam"}, Fault::kRefused,
       Phase::kDot, "554 spam", false, "\r\n.\r\n"},
      {"text deferred", true, {"250 ok", "250 bob", "250 eve", "354 go", "451 later"}, Fault::kDeferred,
       Phase::kDot, "451 later", false, "\r\n.\r\n"},
      {"lost after the dot", false, {"250 ok", "250 bob", "250 eve", "354 go", ""}, Fault::kLost, Phase::kDot, "",
       true, "\r\n.\r\n"},
      {"lost before the reply to RCPT", false, {"250 ok", ""}, Fault::kLost, Phase::kRcpt, "", false,
       "RCPT TO:<bob>\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_unique<Link>();
    ScriptedRelay r;
    fresh->sock.transport = &r;
    if (c.pipelining)
      fresh->capabilities = {"PIPELINING"};
    e.extended = true;
    rewind(in);
    r.script = c.script;
    CaptureStderr();
    Failure f = mailtransaction(*fresh, "relay", e, text, &verdicts);
    GetCapturedStderr();
    EXPECT_EQ(f.fault, c.fault);
    EXPECT_EQ(f.phase, c.phase);
    EXPECT_EQ(f.reply.text, c.reply);
    EXPECT_EQ(f.maybedelivered, c.maybedelivered);
    std::string end = c.sentafter;
    ASSERT_GE(r.sent.size(), end.size());
    EXPECT_EQ(r.sent.substr(r.sent.size() - end.size()), end) << r.sent;
    EXPECT_TRUE(r.waiting.empty()) << "every reply sent ahead was read: " << r.waiting;
    fresh->sock.reset(-1);
  }
}

// Refusing every recipient is no Failure of the transaction: the caller learns it from the
// verdicts alone.
TEST_F(Engine, NobodyAcceptedMeansNoText) {
  // One at a time: no DATA at all. Sent ahead: DATA went out, and a relay
  // that still asks for the text gets an empty one.
  Failure f = run({"250 ok", "550 no bob", "550 no eve"});
  EXPECT_FALSE(f);
  EXPECT_EQ(relay.sent, "MAIL FROM: <joe>\r\nRCPT TO: <bob>\r\nRCPT TO: <eve>\r\n");
  EXPECT_FALSE(verdicts[0].accepted || verdicts[1].accepted);

  auto fresh = std::make_unique<Link>();
  ScriptedRelay r;
  fresh->sock.transport = &r;
  fresh->capabilities = {"PIPELINING"};
  e.extended = true;
  // DATA was in the flight, so it gets a reply although nobody was accepted. The 354 obliges the
  // client to end a text, and the 554 that answers the lone dot is read but not reported.
  r.script = {"250 ok", "550 no bob", "550 no eve", "354 go", "554 no valid recipients"};
  CaptureStderr();
  f = mailtransaction(*fresh, "relay", e, text, &verdicts);
  GetCapturedStderr();
  EXPECT_FALSE(f);
  EXPECT_EQ(r.sent, "MAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\n.\r\n");
  EXPECT_TRUE(r.waiting.empty());
  fresh->sock.reset(-1);
}

// Limits known from the relay's keywords are checked before the first command, so the session is
// still at a clean point and fit for another transaction or QUIT.
TEST_F(Engine, WhatTheRelayCannotTakeIsRefusedBeforeMail) {
  e.extended = true;
  struct Case {
    const char *what;
    std::vector<std::string> keywords;
    // In the table the address literal is split after \xb6, because a hex escape takes in every
    // hex digit that follows and b is one.
    const char *recipient;
    const char *detail;
  } cases[] = {
      {"too large for SIZE", {"SIZE 50"}, "bob",
       "The message takes 65 bytes on the wire, more than the 50 that relay takes."},
      {"a non-ASCII address without SMTPUTF8", {}, "b\xc3\xb6" "b",
       "relay does not offer SMTPUTF8, and the address b\xc3\xb6" "b is not ASCII."},
  };
  // 45 bytes and the 20 of the trace line with its CR LF make the 65 of the message, against a
  // limit of 50.
  text.size = [](const WireCount &) { return 45LL; };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    offers(c.keywords);
    e.recipients = {c.recipient};
    // The cases share one relay, and the check below must see this case's bytes alone.
    relay.sent.clear();
    // With an empty script any command that did go out would find the connection closed and fail
    // as a loss, not as kLocal.
    Failure f = run({});
    EXPECT_EQ(f.fault, Fault::kLocal);
    EXPECT_EQ(f.phase, Phase::kMail);
    EXPECT_EQ(f.detail, c.detail);
    EXPECT_TRUE(f.quit) << "the relay awaits a command";
    EXPECT_EQ(relay.sent, "");
  }
}

// Two transactions run on one link with nothing between them: a completed text leaves the relay
// ready for the next MAIL FROM, so no RSET is sent.
TEST_F(Engine, ASessionCarriesSeveralTransactions) {
  e.extended = true;
  offers({"PIPELINING"});
  // The script holds ten replies, five for each transaction. The second is run by calling
  // mailtransaction directly, because run() would replace the five that are left.
  Failure f = run({"250 ok", "250 bob", "550 no eve", "354 go", "250 one", "250 ok", "250 bob", "250 eve",
                   "354 go", "250 two"});
  EXPECT_FALSE(f);
  rewind(in);
  CaptureStderr();
  f = mailtransaction(link, "relay", e, text, &verdicts);
  GetCapturedStderr();
  EXPECT_FALSE(f);
  EXPECT_TRUE(verdicts[1].accepted) << "the second transaction's verdicts are its own";
  std::string one = std::string("MAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\n") + kWired;
  EXPECT_EQ(relay.sent, one + one);
}

// QUIT may ride with the text's last write only if the relay takes PIPELINING, the envelope is
// extended and nothing more will be sent. With kQuitIfAll that is known in time, because the
// recipients' verdicts are in before the text goes.
TEST_F(Engine, QuitGoesWithTheDotWhenNothingFollows) {
  struct Case {
    const char *what;
    std::vector<std::string> keywords;
    Envelope::After after;
    bool extended;
    std::deque<std::string> script;
    // Whether QUIT is expected in the text's write. If not, close_server has to send it, and the
    // second half of the loop checks that.
    bool ahead;
  } cases[] = {
      {"the last transaction", {"PIPELINING"}, Envelope::kQuit, true,
       {"250 ok", "250 bob", "550 no eve", "354 go", "250 queued", "221 bye"}, true},
      {"everyone accepted, and no notice follows", {"PIPELINING"}, Envelope::kQuitIfAll, true,
       {"250 ok", "250 bob", "250 eve", "354 go", "250 queued", "221 bye"}, true},
      {"a refused recipient's notice follows", {"PIPELINING"}, Envelope::kQuitIfAll, true,
       {"250 ok", "250 bob", "550 no eve", "354 go", "250 queued"}, false},
      {"another transaction follows", {"PIPELINING"}, Envelope::kMore, true,
       {"250 ok", "250 bob", "250 eve", "354 go", "250 queued"}, false},
      {"no PIPELINING", {}, Envelope::kQuit, true, {"250 ok", "250 bob", "250 eve", "354 go", "250 queued"}, false},
      {"no configuration file", {"PIPELINING"}, Envelope::kQuit, false,
       {"250 ok", "250 bob", "250 eve", "354 go", "250 queued"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_unique<Link>();
    ScriptedRelay r;
    fresh->sock.transport = &r;
    fresh->sock.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);  // for close_server to close
    fresh->out = nullptr;
    fresh->capabilities = c.keywords;
    e.extended = c.extended;
    e.after = c.after;
    rewind(in);
    r.script = c.script;
    // A reply to spare. Where QUIT was not sent ahead it answers the one from close_server; where
    // it was, the table's own 221 has been used and this one stays in the script.
    r.script.push_back("221 bye");
    CaptureStderr();
    Failure f = mailtransaction(*fresh, "relay", e, text, &verdicts);
    std::string shown = GetCapturedStderr();
    EXPECT_FALSE(f);
    std::string quit = c.ahead ? "QUIT\r\n" : "";
    EXPECT_EQ(r.writes.back(), std::string(kWired) + quit)
        << "QUIT in the write that ends the text";
    // 9 is the length of ">>> QUIT\n"; the size is tested first so that the subtraction cannot
    // wrap.
    EXPECT_EQ(shown.size() >= 9 && shown.compare(shown.size() - 9, 9, ">>> QUIT\n") == 0, c.ahead) << shown;
    EXPECT_TRUE(r.waiting.empty()) << "the reply to QUIT was read before the check: " << r.waiting;
    // Marks where the transaction's bytes end, so that what follows is the work of close_server
    // alone.
    size_t before = r.sent.size();
    CaptureStderr();
    EXPECT_EQ(close_server(*fresh), 0);
    shown = GetCapturedStderr();
    EXPECT_EQ(r.sent.substr(before), c.ahead ? "" : "QUIT\r\n") << "never a second QUIT";
    EXPECT_EQ(shown, c.ahead ? "" : ">>> QUIT\n");
    EXPECT_EQ(fresh->sockt(), -1);
  }
}

TEST_F(Engine, QuitSentAheadAfterAFailedText) {
  struct Case {
    const char *what;
    std::deque<std::string> script;
    Fault fault;
    const char *reply;
    bool maybedelivered;
    const char *closing;  // the transcript of close_server
  } cases[] = {
      {"text refused", {"554 spam", "221 bye"}, Fault::kRefused, "554 spam", false, ""},
      {"text deferred", {"451 later", "221 bye"}, Fault::kDeferred, "451 later", false, ""},
      // The relay went: QUIT is shown as close_server would show it.
      {"lost after the dot", {""}, Fault::kLost, "", true, ">>> QUIT\n"},
      // Whatever comes in the place of 221 answers QUIT and changes
      // nothing: Haraka refuses a QUIT pipelined behind the dot.
      {"503 to QUIT", {"250 queued", "503 5.5.1 pipelined after end of DATA"}, Fault::kNone, "", false, ""},
      {"421 to QUIT", {"250 queued", "421 4.4.2 closing"}, Fault::kNone, "", false, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_unique<Link>();
    ScriptedRelay r;
    fresh->sock.transport = &r;
    fresh->sock.fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    fresh->out = nullptr;
    fresh->capabilities = {"PIPELINING"};
    e.extended = true;
    e.after = Envelope::kQuit;
    rewind(in);
    r.script = {"250 ok", "250 bob", "250 eve", "354 go"};
    r.script.insert(r.script.end(), c.script.begin(), c.script.end());
    CaptureStderr();
    Failure f = mailtransaction(*fresh, "relay", e, text, &verdicts);
    GetCapturedStderr();
    EXPECT_EQ(f.fault, c.fault);
    if (c.fault != Fault::kNone) {
      EXPECT_EQ(f.phase, Phase::kDot);
    }
    EXPECT_EQ(f.reply.text, c.reply);
    EXPECT_EQ(f.maybedelivered, c.maybedelivered);
    EXPECT_EQ(r.writes.back(), std::string(kWired) + "QUIT\r\n");
    size_t before = r.sent.size();
    CaptureStderr();
    if (c.closing != nullptr)
      EXPECT_EQ(close_server(*fresh), 0);
    else
      outofstep(*fresh, true);
    std::string shown = GetCapturedStderr();
    if (c.closing != nullptr) {
      EXPECT_EQ(shown, c.closing);
    }
    EXPECT_EQ(r.sent.size(), before) << "never a second QUIT";
    EXPECT_EQ(fresh->sockt(), -1);
  }
}

namespace {

// The text as BDAT sends it: the same lines, no dot doubled, no dot line.
const char kChunk[] = "Received: by alpha\r\nSubject: hi\r\n\r\n.dot\r\nend\r\n";

}  // namespace

// BDAT needs no 354, so the envelope, the text and QUIT can leave together. The text has one reply
// where DATA would have two: five entries here, against six for the same dialogue with DATA.
TEST_F(Engine, ChunkingSendsTheTextAsOneBdatInTheEnvelopesWrite) {
  e.extended = true;
  e.after = Envelope::kQuit;
  offers({"PIPELINING", "CHUNKING", "SIZE 1000"});
  // Deliberately not the real count. The chunk is 46 bytes, while 27 + 20 would give 47, so the
  // SIZE below proves that a text held whole is measured and not estimated.
  text.size = [](const WireCount &) { return 27LL; };
  Failure f = run({"250 ok", "250 bob", "250 eve", "250 queued", "221 bye"});
  EXPECT_FALSE(f);
  std::string n = std::to_string(strlen(kChunk));
  ASSERT_EQ(relay.writes.size(), 1u) << "one flight";
  // SIZE and the BDAT count are the same number, both taken from the bytes that follow. A count
  // that is off by one would make the relay read text as commands, or QUIT as text.
  EXPECT_EQ(relay.writes[0], "MAIL FROM:<joe> SIZE=" + n + "\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nBDAT " + n +
                                 " LAST\r\n" + kChunk + "QUIT\r\n");
  EXPECT_EQ(relay.chunks, std::vector<std::string>{kChunk});
  EXPECT_EQ(transcript, ">>> MAIL FROM:<joe> SIZE=" + n + "\n>>> RCPT TO:<bob>\n*** Accepted: bob\n" +
                            ">>> RCPT TO:<eve>\n*** Accepted: eve\n>>> BDAT " + n + " LAST\n>>> QUIT\n");
  EXPECT_TRUE(relay.waiting.empty());
  EXPECT_EQ(std::string(copy.bouncemsg, static_cast<size_t>(copy.copylen)), "Subject: hi\r\n\r\n.dot\r\nend\r\n");
}

// The BDAT count must match the bytes after line ends are mended, so each case changes the length
// in its own way. "one\nx" is 5 bytes, becomes 8 with both line ends as CR LF, and 28 with the
// trace line.
TEST_F(Engine, ChunkSizesAreExact) {
  struct Case {
    const char *what;
    // The body with the NUL is built with an explicit length of 6, because a plain literal would
    // end at the NUL.
    std::string body, chunk;  // chunk: after the trace line
  } cases[] = {
      {"dots at line starts", ".\n..x\n.\n", ".\r\n..x\r\n.\r\n"},
      {"a bare CR", "a\rb\n", "a\r\nb\r\n"},
      {"a NUL: the rest of its line is dropped, as with DATA", std::string("a\0b\nc\n", 6), "a\r\nc\r\n"},
      {"no last line end", "one\nx", "one\r\nx\r\n"},
      {"empty", "", ""},
  };
  e.extended = true;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    for (bool pipelining : {true, false}) {
      auto fresh = std::make_unique<Link>();
      ScriptedRelay r;
      fresh->sock.transport = &r;
      // SIZE without a number sets no limit, yet MAIL FROM still carries the parameter.
      fresh->capabilities = {"CHUNKING", "SIZE"};
      if (pipelining)
        fresh->capabilities.push_back("PIPELINING");
      // A copy, because fmemopen takes a writable buffer and the table is const.
      std::string body = c.body;
      FILE *own = fmemopen(body.data(), body.size(), "rb");
      if (body.empty()) {
        fclose(own);
        own = nullptr;  // as send gives an empty text
      }
      TextSource t = text;
      t.in = own;
      // The same wrong figure for every body; if it were used, SIZE would read 30 each time.
      t.size = [](const WireCount &) { return 10LL; };
      std::string chunk = "Received: by alpha\r\n" + c.chunk;
      std::string n = std::to_string(chunk.size());
      r.script = {"250 ok", "250 bob", "250 eve", "250 queued"};
      CaptureStderr();
      Failure f = mailtransaction(*fresh, "relay", e, t, &verdicts);
      GetCapturedStderr();
      EXPECT_FALSE(f);
      EXPECT_EQ(r.chunks, std::vector<std::string>{chunk});
      // Found at position 0, so the command with the true count is the first thing sent.
      EXPECT_EQ(r.sent.find("MAIL FROM:<joe> SIZE=" + n + "\r\n"), 0u) << r.sent;
      std::string last = "BDAT " + n + " LAST\r\n" + chunk;
      if (pipelining)
        EXPECT_EQ(r.writes.size(), 1u);
      else
        EXPECT_EQ(r.writes.back(), last) << "BDAT waits for the verdicts, then goes in one write";
      // Keeps the subtraction in the next check from wrapping when too little was sent.
      ASSERT_GE(r.sent.size(), last.size());
      EXPECT_EQ(r.sent.substr(r.sent.size() - last.size()), last);
      EXPECT_EQ(r.sent.find("DATA"), std::string::npos);
      EXPECT_TRUE(r.waiting.empty());
      if (own != nullptr)
        fclose(own);
      fresh->sock.reset(-1);
    }
  }
}

namespace {

// A text of some 3 MiB, too large for one chunk, with dots at line starts,
// a bare CR and no last line end; and the same as BDAT sends it.
struct LargeText {
  std::string body, wire;
  LargeText() {
    body = "Subject: big\n\n";
    for (int i = 0; body.size() < (3u << 20); ++i)
      body += i % 1000 == 0 ? ".dot\n" : i % 1001 == 0 ? "bare\rcr\n" : std::string(77, 'x') + "\n";
    body += "end";
    wire = "Received: by alpha\r\n";
    // Turning each CR and each LF into CR LF is right only because the body has no CR LF pair,
    // which would come out as two line ends.
    for (char c : body)
      wire += c == '\n' || c == '\r' ? std::string("\r\n") : std::string(1, c);
    // Completes the last line, "end", which the body leaves open.
    wire += "\r\n";
  }
};

}  // namespace

// A text too large to hold whole goes out as it is read. The relay is slow, so the event log tells
// whether the client ever stopped between chunks to wait for a reply.
TEST_F(Engine, ALargeTextGoesInChunksWithoutWaitingBetweenThem) {
  static const LargeText large;
  std::string b = large.body;
  FILE *own = fmemopen(b.data(), b.size(), "rb");
  text.in = own;
  // Counting would mean reading 3 MiB twice. With no limit given by the relay the count is not
  // needed, so a call here fails the test.
  text.size = [](const WireCount &) -> long long { ADD_FAILURE() << "the text is counted"; return -1; };
  e.extended = true;
  e.after = Envelope::kQuit;
  offers({"PIPELINING", "CHUNKING", "SIZE"});
  relay.slow = true;
  relay.bye = "221 bye";
  std::deque<std::string> script = {"250 ok", "250 bob", "250 eve"};
  // More replies than there are chunks, so that the number of chunks is not fixed by the test; the
  // spare ones stay in the script, and bye keeps QUIT from using one.
  script.insert(script.end(), 10, "250 chunk");
  Failure f = run(script);
  fclose(own);
  EXPECT_FALSE(f);
  EXPECT_EQ(relay.writes[0], "MAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\n")
      << "the envelope alone first, with no SIZE: no pass is made to count the text";
  std::string joined;
  for (const std::string &c : relay.chunks)
    joined += c;
  EXPECT_EQ(joined, large.wire) << "no dot doubled, no dot line";
  // The wire form is a little over 3 MiB, which cannot fit in two chunks of the size allowed
  // below.
  ASSERT_GE(relay.chunks.size(), 3u);
  // A chunk may pass 1 MiB by up to 64 KiB, 1114112 bytes in all.
  for (const std::string &c : relay.chunks)
    EXPECT_LE(c.size(), (1u << 20) + (64u << 10));
  EXPECT_EQ(relay.events.substr(0, 2), "wr") << "the chunks wait for the recipients' verdicts";
  // The next "r" after the first is the last event, so all the chunks and QUIT were written before
  // the client waited again, and that one wait brought all the remaining replies.
  EXPECT_EQ(relay.events.find('r', 2), relay.events.size() - 1) << "and not for each other: " << relay.events;
  std::string last = "BDAT " + std::to_string(relay.chunks.back().size()) + " LAST\r\n";
  EXPECT_NE(relay.sent.find(last), std::string::npos);
  EXPECT_EQ(relay.sent.substr(relay.sent.size() - 6), "QUIT\r\n") << "QUIT with the last chunk";
  EXPECT_EQ(relay.sent.find("DATA"), std::string::npos);
  // A chunk that is not the last is shown without LAST.
  EXPECT_NE(transcript.find(">>> BDAT " + std::to_string(relay.chunks[0].size()) + "\n"), std::string::npos);
  EXPECT_TRUE(relay.waiting.empty() && relay.later.empty());
}

TEST_F(Engine, ARefusalReadAfterQuitWentAheadSendsNothingMore) {
  // The relay answers only once the client waits: every chunk, LAST and
  // QUIT are out before the first chunk's refusal is read.
  static const LargeText large;
  std::string b = large.body;
  FILE *own = fmemopen(b.data(), b.size(), "rb");
  text.in = own;
  e.extended = true;
  e.after = Envelope::kQuit;
  offers({"PIPELINING", "CHUNKING"});
  relay.slow = true;
  relay.bye = "221 bye";
  std::deque<std::string> script = {"250 ok", "250 bob", "250 eve", "554 no"};
  script.insert(script.end(), 10, "503 no transaction");
  Failure f = run(script);
  fclose(own);
  EXPECT_EQ(f.fault, Fault::kRefused);
  EXPECT_EQ(f.reply.text, "554 no");
  EXPECT_EQ(relay.sent.find("RSET"), std::string::npos) << "nothing goes after QUIT";
  EXPECT_EQ(relay.sent.substr(relay.sent.size() - 6), "QUIT\r\n");
  EXPECT_TRUE(relay.waiting.empty() && relay.later.empty());
}

TEST_F(Engine, BdatVerdicts) {
  // A text that fits one chunk goes whole with the envelope (PIPELINING);
  // a large one in chunks once the recipients' verdicts are in.
  static const LargeText large;
  struct Case {
    const char *what;
    bool whole, pipelining;
    std::deque<std::string> script;
    Fault fault;
    Phase phase;
    const char *reply;
    bool maybedelivered, reset, last;
    int accepted;
  } cases[] = {
      {"whole: a refused recipient", true, true, {"250 ok", "250 bob", "550 no eve", "250 queued"}, Fault::kNone,
       Phase::kConnect, "", false, false, true, 1},
      {"whole: every recipient refused", true, true, {"250 ok", "550 no bob", "550 no eve", "554 no valid recipients"},
       Fault::kNone, Phase::kConnect, "", false, false, true, 0},
      {"whole: BDAT LAST refused", true, true, {"250 ok", "250 bob", "250 eve", "554 spam"}, Fault::kRefused,
       Phase::kDot, "554 spam", false, false, true, 2},
      {"whole: BDAT LAST deferred", true, true, {"250 ok", "250 bob", "250 eve", "451 later"}, Fault::kDeferred,
       Phase::kDot, "451 later", false, false, true, 2},
      {"whole: lost after BDAT LAST", true, true, {"250 ok", "250 bob", "250 eve", ""}, Fault::kLost, Phase::kDot, "",
       true, false, true, 2},
      {"whole: sender refused", true, true, {"550 no", "503 a", "503 b", "503 c"}, Fault::kRefused, Phase::kMail,
       "550 no", false, false, true, 0},
      {"chunks: every recipient refused, no chunk goes", false, true, {"250 ok", "550 no bob", "550 no eve"},
       Fault::kNone, Phase::kConnect, "", false, false, false, 0},
      {"chunks: the first refused", false, true, {"250 ok", "250 bob", "250 eve", "554 no", "250 reset"},
       Fault::kRefused, Phase::kDot, "554 no", false, true, false, 2},
      {"chunks: one deferred, one at a time", false, false,
       {"250 ok", "250 bob", "250 eve", "250 c", "452 full", "250 reset"}, Fault::kDeferred, Phase::kDot, "452 full",
       false, true, false, 2},
      {"chunks: LAST refused", false, true, {"250 ok", "250 bob", "250 eve", "250 c", "250 c", "250 c", "554 spam"},
       Fault::kRefused, Phase::kDot, "554 spam", false, false, true, 2},
      {"chunks: a hang-up between them", false, false, {"250 ok", "250 bob", "250 eve", "250 c", ""}, Fault::kLost,
       Phase::kText, "", false, false, false, 2},
      {"chunks: a hang-up after LAST", false, true, {"250 ok", "250 bob", "250 eve", "250 c", "250 c", "250 c", ""},
       Fault::kLost, Phase::kDot, "", true, false, true, 2},
      {"chunks: a line behind the verdict", false, true,
       {"250 ok", "250 bob", "250 eve", "250 c", "250 c", "250 c", "250 ok\r\n250 x"}, Fault::kOutOfStep, Phase::kDot,
       "", true, false, true, 2},
  };
  e.extended = true;
  text.size = [](const WireCount &) { return 27LL; };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_unique<Link>();
    ScriptedRelay r;
    fresh->sock.transport = &r;
    fresh->capabilities = {"CHUNKING"};
    if (c.pipelining)
      fresh->capabilities.push_back("PIPELINING");
    std::string b = c.whole ? body : large.body;
    FILE *own = fmemopen(b.data(), b.size(), "rb");
    TextSource t = text;
    t.in = own;
    r.script = c.script;
    CaptureStderr();
    Failure f = mailtransaction(*fresh, "relay", e, t, &verdicts);
    GetCapturedStderr();
    fclose(own);
    EXPECT_EQ(f.fault, c.fault);
    if (f) {
      EXPECT_EQ(f.phase, c.phase);
      EXPECT_EQ(f.reply.text, c.reply);
      EXPECT_EQ(f.maybedelivered, c.maybedelivered);
    }
    int accepted = 0;
    for (const Verdict &v : verdicts)
      accepted += v.accepted;
    EXPECT_EQ(accepted, c.accepted);
    if (c.whole) {
      EXPECT_EQ(r.writes.size(), 1u) << "the envelope and the text in one write";
    } else {
      EXPECT_EQ(r.sent.find("RSET") != std::string::npos, c.reset) << "a refusal before LAST ends the transaction";
      EXPECT_EQ(r.sent.find(" LAST\r\n") != std::string::npos, c.last) << "no chunk after a refused one";
      if (c.fault == Fault::kNone) {
        EXPECT_TRUE(r.chunks.empty());
      }
    }
    if (c.fault != Fault::kOutOfStep) {
      EXPECT_TRUE(r.waiting.empty()) << "every reply due was read: " << r.waiting;
    }
    EXPECT_TRUE(fresh->sock.due.empty()) << "nothing left owed";
    fresh->sock.reset(-1);
  }
}

TEST_F(Engine, TheLedger) {
  // Each reply answers the oldest owed; bytes waiting while one is owed are
  // its reply, and a reply that comes while none is owed is out of step;
  // only 354 lets the text go; a 421 anywhere ends the session for now.
  std::string medium = "Subject: medium\n\n";  // one chunk, several writes
  while (medium.size() < 300000)
    medium += std::string(99, 'm') + "\n";
  const std::string plain = "MAIL FROM: <joe>\r\nRCPT TO: <bob>\r\nRCPT TO: <eve>\r\nDATA\r\n";
  struct Case {
    const char *what;
    std::vector<std::string> keywords;  // with them, the run has a configuration file
    bool medium;
    std::deque<std::string> script;
    Fault fault;
    Phase phase;
    const char *reply;
    bool maybedelivered;
    std::string sent;  // everything that reached the relay; "-" when not pinned
  } cases[] = {
      {"250 to DATA refuses the text", {}, false, {"250 ok", "250 bob", "250 eve", "250 go"}, Fault::kRefused,
       Phase::kData, "250 go", false, plain},
      {"334 to DATA refuses it", {}, false, {"250 ok", "250 bob", "250 eve", "334 go"}, Fault::kRefused, Phase::kData,
       "334 go", false, plain},
      {"451 to DATA defers it", {}, false, {"250 ok", "250 bob", "250 eve", "451 later"}, Fault::kDeferred,
       Phase::kData, "451 later", false, plain},
      {"354 lets it go", {}, false, {"250 ok", "250 bob", "250 eve", "354 go", "250 queued"}, Fault::kNone,
       Phase::kConnect, "", false, plain + kWired},
      {"421 for MAIL FROM", {}, false, {"421 closing"}, Fault::kDeferred, Phase::kMail, "421 closing", false,
       "MAIL FROM: <joe>\r\n"},
      {"421 for RCPT TO", {}, false, {"250 ok", "421 closing"}, Fault::kDeferred, Phase::kRcpt, "421 closing", false,
       "MAIL FROM: <joe>\r\nRCPT TO: <bob>\r\n"},
      {"421 unasked behind a reply", {}, false, {"250 ok\r\n421 closing"}, Fault::kDeferred, Phase::kRcpt,
       "421 closing", false, "MAIL FROM: <joe>\r\n"},
      {"421 for DATA", {}, false, {"250 ok", "250 bob", "250 eve", "421 closing"}, Fault::kDeferred, Phase::kData,
       "421 closing", false, plain},
      {"421 for the text", {}, false, {"250 ok", "250 bob", "250 eve", "354 go", "421 closing"}, Fault::kDeferred,
       Phase::kDot, "421 closing", false, plain + kWired},
      {"421 behind the verdict", {}, false, {"250 ok", "250 bob", "250 eve", "354 go", "250 queued\r\n421 closing"},
       Fault::kNone, Phase::kConnect, "", false, plain + kWired},
      {"a line behind the verdict", {}, false, {"250 ok", "250 bob", "250 eve", "354 go", "250 queued\r\n250 x"},
       Fault::kOutOfStep, Phase::kDot, "", true, plain + kWired},
      {"a line behind BDAT LAST's reply", {"CHUNKING"}, false,
       {"250 ok", "250 bob", "250 eve", "550 stray\r\n250 queued"}, Fault::kOutOfStep, Phase::kDot, "", true, "-"},
      {"421 for BDAT LAST", {"CHUNKING"}, false, {"250 ok", "250 bob", "250 eve", "421 closing"}, Fault::kDeferred,
       Phase::kDot, "421 closing", false, "-"},
      {"replies as each command is read, the flight in several writes", {"PIPELINING", "CHUNKING"}, true,
       {"250 ok", "250 bob", "250 eve", "250 queued"}, Fault::kNone, Phase::kConnect, "", false, "-"},
      {"421 for MAIL FROM in a flight", {"PIPELINING", "CHUNKING"}, true, {"421 closing"}, Fault::kDeferred,
       Phase::kMail, "421 closing", false, "-"},
      {"421 for a RCPT TO in a flight", {"PIPELINING"}, false, {"250 ok", "421 closing"}, Fault::kDeferred,
       Phase::kRcpt, "421 closing", false, "MAIL FROM:<joe>\r\nRCPT TO:<bob>\r\nRCPT TO:<eve>\r\nDATA\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    auto fresh = std::make_unique<Link>();
    ScriptedRelay r;
    fresh->sock.transport = &r;
    fresh->capabilities = c.keywords;
    Envelope env = e;
    env.extended = !c.keywords.empty();
    std::string b = c.medium ? medium : body;
    FILE *own = fmemopen(b.data(), b.size(), "rb");
    TextSource t = text;
    t.in = own;
    t.size = [n = b.size()](const WireCount &) { return static_cast<long long>(n); };
    r.script = c.script;
    CaptureStderr();
    Failure f = mailtransaction(*fresh, "relay", env, t, &verdicts);
    GetCapturedStderr();
    fclose(own);
    EXPECT_EQ(f.fault, c.fault);
    if (f) {
      EXPECT_EQ(f.phase, c.phase);
      EXPECT_EQ(f.reply.text, c.reply);
      EXPECT_EQ(f.maybedelivered, c.maybedelivered);
      EXPECT_EQ(f.quit, f.reply.text.compare(0, 3, "421") != 0 && f.fault != Fault::kOutOfStep)
          << "a relay closing the session takes no QUIT";
    }
    if (c.sent != "-") {
      EXPECT_EQ(r.sent, c.sent);
    }
    if (c.medium && !f) {
      EXPECT_GT(r.writes.size(), 1u);
    }
    EXPECT_TRUE(fresh->sock.due.empty()) << "nothing left owed";
    fresh->sock.reset(-1);
  }
}

namespace {

// Transactions queued in a window on a link of their own, then their
// replies read in order.
struct Flight {
  std::unique_ptr<Link> owned = std::make_unique<Link>();
  Link &link = *owned;
  ScriptedRelay relay;
  Envelope e;
  TextSource text;
  // Filled by queuetransaction and handed back to collecttransaction, in the same order: it is
  // what links the replies to the transaction they belong to.
  std::vector<Ahead> sent;
  // failures and verdicts run parallel to sent, but are shorter when a loss ended the collecting.
  std::vector<Failure> failures;
  std::vector<std::vector<Verdict>> verdicts;
  std::string transcript;

  Flight() {
    link.sock.transport = &relay;
    link.capabilities = {"PIPELINING", "CHUNKING", "SIZE"};
    e.extended = true;
    e.strict = true;
    e.sender = "joe";
    text.received = "Received: by alpha";
    text.size = [](const WireCount &) { return 27LL; };
  }
  ~Flight() { link.sock.reset(-1); }
  // One transaction for each recipient, each with its own text (and a line
  // of pad bytes), RSET before all but the first.
  void queue(const std::vector<std::string> &to, size_t pad = 0) {
    for (size_t i = 0; i < to.size(); ++i) {
      std::string body = "Subject: " + to[i] + "\n\ntext\n" + std::string(pad, 'x');
      FILE *own = fmemopen(body.data(), body.size(), "rb");
      TextSource t = text;
      t.in = own;
      Envelope one = e;
      one.recipients = {to[i]};
      sent.emplace_back();
      Failure f = queuetransaction(link, "relay", one, t, i > 0, &sent.back());
      fclose(own);
      EXPECT_FALSE(f) << to[i];
    }
  }
  // The replies of each in turn (to script, unless the relay has one), its
  // RSET's first, up to one that never came or was out of step; with probe,
  // NOOP's behind the last. Then the end of the window, or the window found
  // out of step.
  Failure collect(std::deque<std::string> script = {}, bool probe = false) {
    if (probe)
      queueprobe(link);
    if (!script.empty())
      relay.script = std::move(script);
    CaptureStderr();
    Failure late;
    for (const Ahead &a : sent) {
      verdicts.emplace_back();
      Failure f = a.reset ? readprobe(link, "RSET") : Failure{};
      if (!f)
        f = collecttransaction(link, a, &verdicts.back());
      if (Failure step = windowstep(link))
        f = late = step;
      failures.push_back(f);
      if (f.fault == Fault::kLost || f.fault == Fault::kTimedOut || late)
        break;
    }
    if (probe && !late && !failures.back())
      late = readprobe(link, "NOOP");
    Failure f = endwindow(link);
    transcript = GetCapturedStderr();
    return late ? late : f;
  }
};

// The chunk expected for a text queued without padding. For a one-letter recipient that is 20 + 12
// + 2 + 6 = 40 bytes, the number in SIZE and BDAT.
std::string chunkfor(const std::string &to) { return "Received: by alpha\r\nSubject: " + to + "\r\n\r\ntext\r\n"; }

}  // namespace

TEST(Window, TransactionsGoAheadInOneWriteAndTheirRepliesAreReadInOrder) {
  Flight w;
  ScriptedRelay &relay = w.relay;
  w.queue({"a", "b", "c"});
  EXPECT_TRUE(relay.writes.empty()) << "held until the first reply is awaited";
  Failure f = w.collect({"250 ok", "250 a", "250 queued a", "250 reset", "250 ok", "550 no b", "554 no valid recipients",
                       "250 reset", "250 ok", "250 c", "250 queued c"});
  EXPECT_FALSE(f);
  std::string wire;
  for (std::string to : {"a", "b", "c"}) {
    std::string chunk = chunkfor(to);
    std::string n = std::to_string(chunk.size());
    wire += std::string(to == std::string("a") ? "" : "RSET\r\n") + "MAIL FROM:<joe> SIZE=" + n + "\r\nRCPT TO:<" + to +
            ">\r\nBDAT " + n + " LAST\r\n" + chunk;
  }
  ASSERT_EQ(relay.writes.size(), 1u);
  EXPECT_EQ(relay.writes[0], wire);
  ASSERT_EQ(w.failures.size(), 3u);
  EXPECT_FALSE(w.failures[0] || w.failures[1] || w.failures[2]);
  EXPECT_TRUE(w.verdicts[0][0].accepted);
  EXPECT_FALSE(w.verdicts[1][0].accepted);
  EXPECT_EQ(w.verdicts[1][0].reply.text, "550 no b");
  EXPECT_TRUE(w.verdicts[2][0].accepted) << "each transaction's verdicts are its own";
  std::string n = std::to_string(chunkfor("a").size());
  EXPECT_EQ(w.transcript, ">>> MAIL FROM:<joe> SIZE=" + n + "\n>>> RCPT TO:<a>\n*** Accepted: a\n>>> BDAT " + n +
                            " LAST\n>>> RSET\n>>> MAIL FROM:<joe> SIZE=" + n +
                            "\n>>> RCPT TO:<b>\n*** Email address not accepted: b\n>>> BDAT " + n +
                            " LAST\n>>> RSET\n>>> MAIL FROM:<joe> SIZE=" + n + "\n>>> RCPT TO:<c>\n*** Accepted: c\n"
                            ">>> BDAT " + n + " LAST\n");
  EXPECT_EQ(w.link.sock.due.size(), 0u);
  EXPECT_TRUE(relay.waiting.empty());
}

TEST(Window, AWindowBeyondTheHeldOutputGoesOutWhileRepliesCome) {
  // The relay answers each transaction as it comes, before the next write:
  // those replies are due, and no reason to stop sending.
  Flight w;
  // The script is set before queueing, because part of the window goes out during queue() and is
  // answered on the spot. collect() is then called without one and leaves it alone.
  w.relay.script = {"250 ok", "250 a", "250 queued", "250 reset", "250 ok", "250 b", "250 queued", "250 reset",
                    "250 ok", "250 c", "250 queued"};
  // Padding of 50000 bytes for each text makes the window outgrow what the link holds back.
  w.queue({"a", "b", "c"}, 50000);
  EXPECT_FALSE(w.relay.waiting.empty()) << "replies came while the window went out";
  Failure f = w.collect();
  EXPECT_FALSE(f);
  EXPECT_GT(w.relay.writes.size(), 1u);
  EXPECT_EQ(w.relay.chunks.size(), 3u);
  ASSERT_EQ(w.failures.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_FALSE(w.failures[i]) << i;
    EXPECT_TRUE(w.verdicts[i][0].accepted) << i;
  }
}

TEST(Window, EveryRefusalPointIsTheFailureOfItsOwnTransaction) {
  // The second of three transactions meets the refusal; the third's replies
  // are read after it, in step, unless the link was lost.
  struct Case {
    const char *what;
    std::deque<std::string> second;  // RSET, MAIL FROM, RCPT TO, BDAT
    Fault fault;
    Phase phase;
    const char *reply;
    bool maybedelivered;
    bool accepted;
  } cases[] = {
      {"MAIL refused", {"250 reset", "553 no null sender", "503 a", "503 b"}, Fault::kRefused, Phase::kMail,
       "553 no null sender", false, false},
      {"MAIL deferred", {"250 reset", "451 later", "503 a", "503 b"}, Fault::kDeferred, Phase::kMail, "451 later",
       false, false},
      {"RCPT refused", {"250 reset", "250 ok", "550 no", "554 no valid recipients"}, Fault::kNone, Phase::kConnect, "",
       false, false},
      {"RCPT deferred", {"250 reset", "250 ok", "450 later", "554 no valid recipients"}, Fault::kNone, Phase::kConnect,
       "", false, false},
      {"text refused", {"250 reset", "250 ok", "250 b", "554 spam"}, Fault::kRefused, Phase::kDot, "554 spam", false,
       true},
      {"text deferred", {"250 reset", "250 ok", "250 b", "452 full"}, Fault::kDeferred, Phase::kDot, "452 full", false,
       true},
      {"lost after BDAT LAST", {"250 reset", "250 ok", "250 b", ""}, Fault::kLost, Phase::kDot, "", true, true},
      {"lost after BDAT LAST for nobody", {"250 reset", "250 ok", "550 no", ""}, Fault::kLost, Phase::kData, "", false,
       false},
      {"lost before the reply to RCPT", {"250 reset", "250 ok", ""}, Fault::kLost, Phase::kRcpt, "", false, false},
      {"lost before the reply to RSET", {""}, Fault::kLost, Phase::kRset, "", false, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Flight w;
    w.queue({"a", "b", "c"});
    std::deque<std::string> script = {"250 ok", "250 a", "250 queued"};
    script.insert(script.end(), c.second.begin(), c.second.end());
    for (const char *r : {"250 reset", "250 ok", "250 c", "250 queued"})
      script.push_back(r);
    Failure end = w.collect(script);
    EXPECT_FALSE(end) << "nothing stray behind the window";
    bool lost = c.fault == Fault::kLost;
    ASSERT_EQ(w.failures.size(), lost ? 2u : 3u);
    EXPECT_FALSE(w.failures[0]);
    const Failure &f = w.failures[1];
    EXPECT_EQ(f.fault, c.fault);
    if (f) {
      EXPECT_EQ(f.phase, c.phase);
      EXPECT_EQ(f.reply.text, c.reply);
      EXPECT_EQ(f.maybedelivered, c.maybedelivered);
    }
    if (!lost) {
      ASSERT_EQ(w.verdicts[1].size(), 1u);
      EXPECT_EQ(w.verdicts[1][0].accepted, c.accepted);
      EXPECT_FALSE(w.failures[2]);
      EXPECT_TRUE(w.verdicts[2][0].accepted) << "the third transaction's replies are its own";
      EXPECT_TRUE(w.relay.waiting.empty()) << w.relay.waiting;
    }
    EXPECT_EQ(w.link.sock.due.size(), 0u);
  }
}

TEST(Window, AReplyBeyondThoseAskedForIsOutOfStep) {
  struct Case {
    const char *what;
    std::deque<std::string> script;
    bool probe = false;  // NOOP behind the window
  } cases[] = {
      {"behind the last reply", {"250 ok", "250 a", "250 queued", "250 reset", "250 ok", "250 b", "250 queued\r\n250 stray"}},
      // Every reply after it passes for the one before: one is left over.
      {"inside the window", {"250 ok\r\n250 stray", "250 a", "250 queued", "250 reset", "250 ok", "250 b", "250 queued"}},
      // Nothing in step refuses RSET or NOOP: the reply is the one before's.
      {"a refused RSET", {"250 ok", "250 a", "250 queued", "503 no", "503 a", "503 b", "503 c"}},
      {"a refused NOOP", {"250 ok", "250 a", "250 queued", "250 reset", "250 ok", "250 b", "250 queued", "554 no"}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Flight w;
    w.queue({"a", "b"});
    Failure f = w.collect(c.script, c.probe);
    EXPECT_EQ(f.fault, Fault::kOutOfStep);
    EXPECT_EQ(f.phase, Phase::kDot);
    EXPECT_TRUE(f.maybedelivered);
    EXPECT_EQ(w.link.sock.due.size(), 0u);
  }
}

TEST_F(Engine, BytesWaitingBeforeAWindowOpensAreOutOfStep) {
  e.extended = true;
  offers({"PIPELINING", "CHUNKING"});
  // Put there by hand: the line is waiting before any command was sent, so it can be the reply to
  // nothing.
  relay.waiting = "250 stray\r\n";
  FILE *own = fmemopen(body.data(), body.size(), "rb");
  text.in = own;
  Ahead a;
  Failure f = queuetransaction(link, "relay", e, text, false, &a);
  fclose(own);
  EXPECT_EQ(f.fault, Fault::kOutOfStep);
  // No byte of this transaction has left, so there can be no delivery in doubt.
  EXPECT_FALSE(f.maybedelivered);
  EXPECT_EQ(link.sock.due.size(), 0u);
  // Flushing makes sure that the refused transaction was not left in the held output, to go out
  // with the next write.
  EXPECT_EQ(sockflush(link.sock), 0);
  EXPECT_EQ(relay.sent, "") << "nothing goes out";
}

// A window needs both keywords, an extended envelope and a text known to fit one chunk, since its
// BDAT LAST is sent before any reply is seen.
TEST_F(Engine, OnlyATextThatFitsOneChunkGoesInAWindow) {
  struct Case {
    const char *what;
    std::vector<std::string> keywords;
    bool extended;
    // The text's own bytes without the trace line; -1 stands for a size that is not known. 1048556
    // + 20 is exactly 1 MiB and fits, 1048557 + 20 is one byte over.
    long long size;
    bool windowed;
  } cases[] = {
      {"PIPELINING and CHUNKING", {"PIPELINING", "CHUNKING"}, true, 1000, true},
      {"the largest chunk", {"PIPELINING", "CHUNKING"}, true, (1 << 20) - 20, true},
      {"a byte more", {"PIPELINING", "CHUNKING"}, true, (1 << 20) - 19, false},
      {"size unknown", {"PIPELINING", "CHUNKING"}, true, -1, false},
      {"no PIPELINING", {"CHUNKING"}, true, 1000, false},
      {"no CHUNKING", {"PIPELINING"}, true, 1000, false},
      {"no configuration file", {"PIPELINING", "CHUNKING"}, false, 1000, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    offers(c.keywords);
    e.extended = c.extended;
    long long size = c.size;
    text.size = [size](const WireCount &) { return size; };
    EXPECT_EQ(windowable(link, e, text), c.windowed);  // with the trace line, 18 bytes and CR LF
  }
}
