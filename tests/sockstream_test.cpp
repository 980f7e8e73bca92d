#include "sockstream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// The line reader as a C string, null for -1; size 0 or less reads nothing.
char *sockgets(char *line, int size, SockStream &sock) {
  if (size < 1)
    return line;
  return sockgetline(line, static_cast<size_t>(size), sock) < 0 ? nullptr : line;
}

// One byte of the stream, -1 at its end or after a failure.
int sockgetc(SockStream &sock) {
  char c[2];
  return sockgetline(c, sizeof c, sock) == 1 ? static_cast<signed char>(c[0]) : -1;
}

int sockputs(const char *text, SockStream &sock) { return sockwrite(sock, text, strlen(text)) < 0 ? -1 : 1; }

int sockputc(int c, SockStream &sock) {
  char byte = static_cast<char>(c & 0xff);
  return sockwrite(sock, &byte, 1) < 0 ? -1 : c;
}

// A stream on our end of a socket pair; the buffers are large, so it lives
// on the heap.
struct StreamOnPair : SocketPair {
  std::unique_ptr<SockStream> owned = std::make_unique<SockStream>(ours);
  SockStream &s = *owned;
};

std::string recverror(int err) { return std::string("Error on socket recv: ") + strerror(err) + "\n"; }
std::string senderror(int err) { return std::string("Error on socket send: ") + strerror(err) + "\n"; }

}  // namespace

TEST(Sockgets, ReadsOneLineAtATimeAndNothingMore) {
  StreamOnPair sp;
  sp.feed("250 first\r\n354 second\r\n");
  char line[64];
  ASSERT_EQ(sockgets(line, sizeof line, sp.s), line);
  EXPECT_STREQ(line, "250 first\r\n");
  EXPECT_TRUE(sockwaiting(sp.s));  // read ahead, not yet read
  ASSERT_EQ(sockgets(line, sizeof line, sp.s), line);
  EXPECT_STREQ(line, "354 second\r\n");
  EXPECT_FALSE(sockwaiting(sp.s));
  EXPECT_EQ(sp.s.state, SockStream::kOk);
}

TEST(Sockgets, CutsAtSizeAndLeavesTheRestForTheNextCall) {
  StreamOnPair sp;
  sp.feed("abcdefgh\r\n");
  char line[8];
  sockgets(line, 8, sp.s);
  EXPECT_STREQ(line, "abcdefg");
  sockgets(line, 8, sp.s);
  EXPECT_STREQ(line, "h\r\n");
}

TEST(Sockgets, NewlineAsLastByteThatFits) {
  StreamOnPair sp;
  sp.feed("abcdef\nrest");
  char line[8];
  sockgets(line, 8, sp.s);
  EXPECT_STREQ(line, "abcdef\n");
}

TEST(Sockgets, SizeOneReceivesNothing) {
  StreamOnPair sp;
  sp.feed("x");
  char line[4] = "zz";
  EXPECT_EQ(sockgets(line, 1, sp.s), line);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(sockgetc(sp.s), 'x');
}

TEST(Sockgets, PeerClosingIsNoErrorButSaysClosed) {
  struct Case {
    const char *sent;
    const char *expected;
  } cases[] = {{"", ""}, {"250 par", "250 par"}};
  for (const Case &c : cases) {
    StreamOnPair sp;
    sp.feed(c.sent);
    sp.closepeer();
    char line[64];
    CaptureStderr();
    EXPECT_EQ(sockgets(line, sizeof line, sp.s), line);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_STREQ(line, c.expected);
    EXPECT_EQ(sp.s.state, SockStream::kClosed) << c.sent;
  }
}

TEST(Sockgets, ReceiveErrorIsReportedOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // recv on a pipe fails with ENOTSOCK
  auto s = std::make_unique<SockStream>(fds[0]);
  char line[16];
  CaptureStderr();
  EXPECT_EQ(sockgets(line, sizeof line, *s), nullptr);
  EXPECT_EQ(GetCapturedStderr(), recverror(ENOTSOCK));
  EXPECT_EQ(s->state, SockStream::kFailed);
  CaptureStderr();
  EXPECT_EQ(sockgetc(*s), -1);
  EXPECT_EQ(GetCapturedStderr(), recverror(ENOTSOCK));
  close(fds[0]);
  close(fds[1]);
}

TEST(Sockgetline, CountsEveryByteStored) {
  struct Case {
    std::string sent;
    size_t cap;
    std::string line;  // what one call stores
  } cases[] = {
      {std::string("a\0b\nrest", 8), 64, std::string("a\0b\n", 4)},
      {"abcdef\n", 4, "abc"},
      {"abc\n", 5, "abc\n"},
      {"x\n", 1, ""},
      {"no end", 64, "no end"},
  };
  for (const Case &c : cases) {
    StreamOnPair sp;
    sp.feed(c.sent);
    sp.closepeer();
    std::string buf(c.cap, '*');
    long n = sockgetline(buf.data(), c.cap, sp.s);
    ASSERT_EQ(n, static_cast<long>(c.line.size())) << c.sent;
    EXPECT_EQ(buf.substr(0, static_cast<size_t>(n)), c.line);
    EXPECT_EQ(buf[static_cast<size_t>(n)], '\0');
  }
}

TEST(Sockgetline, EndFailureAndTimeoutAreTold) {
  char line[16];
  {
    StreamOnPair closed;
    closed.closepeer();
    EXPECT_EQ(sockgetline(line, sizeof line, closed.s), 0);
    EXPECT_EQ(closed.s.state, SockStream::kClosed);
  }
  {
    // A timeout is the caller's to report: nothing is printed.
    StreamOnPair silent;
    silent.s.timeout_ms = 50;
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(sockgetline(line, sizeof line, silent.s), -1);
    EXPECT_EQ(sockgetc(silent.s), -1);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(silent.s.state, SockStream::kTimedOut);
  }
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto failing = std::make_unique<SockStream>(fds[0]);
  CaptureStderr();
  EXPECT_EQ(sockgetline(line, sizeof line, *failing), -1);
  EXPECT_EQ(GetCapturedStderr(), recverror(ENOTSOCK));
  EXPECT_EQ(failing->state, SockStream::kFailed);
  close(fds[0]);
  close(fds[1]);
}

TEST(SockStreamReset, ForgetsWhatWasReadAndWhy) {
  StreamOnPair first;
  first.feed("250 one\r\nleft over");
  first.closepeer();
  char line[64];
  sockgets(line, sizeof line, first.s);
  ASSERT_TRUE(sockwaiting(first.s));
  SocketPair second;
  first.s.reset(second.ours);
  EXPECT_FALSE(sockwaiting(first.s));
  EXPECT_EQ(first.s.state, SockStream::kOk);
  EXPECT_EQ(first.s.fd, second.ours);
  second.feed("354 go\r\n");
  sockgets(line, sizeof line, first.s);
  EXPECT_STREQ(line, "354 go\r\n");
}

TEST(Sockput, SendsExactBytes) {
  StreamOnPair sp;
  EXPECT_EQ(sockputc('.', sp.s), 46);
  EXPECT_EQ(sockputc(0x141, sp.s), 0x141);  // only the low byte goes out
  EXPECT_EQ(sockputs("HELO x\r\n", sp.s), 1);
  EXPECT_EQ(sockprintf(sp.s, "%s\r\n", "QUIT"), 6);
  EXPECT_EQ(sockwrite(sp.s, "a\0b", 3), 0);
  EXPECT_EQ(sp.received(), std::string(".AHELO x\r\nQUIT\r\na\0b", 19));
}

TEST(Sockprintf, TextEndsAtNulButCountDoesNot) {
  StreamOnPair sp;
  EXPECT_EQ(sockprintf(sp.s, "ab%cde", 0), 5);
  EXPECT_EQ(sp.received(), "ab");
}

TEST(Sockprintf, LongTextIsSentWhole) {
  StreamOnPair sp;
  std::string big(10000, 'x');
  EXPECT_EQ(sockprintf(sp.s, "%s\r\n", big.c_str()), 10002);
  EXPECT_EQ(sp.received(), big + "\r\n");
}

TEST(Sockput, SendErrorIsReportedAndDoesNotKill) {
  StreamOnPair sp;
  sp.closepeer();
  const std::string expected = senderror(EPIPE);
  CaptureStderr();
  EXPECT_EQ(sockputc('x', sp.s), -1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  CaptureStderr();
  EXPECT_EQ(sockputs("x", sp.s), -1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  CaptureStderr();
  EXPECT_EQ(sockprintf(sp.s, "%s", "x"), -1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  CaptureStderr();
  EXPECT_EQ(sockwrite(sp.s, "x", 1), -1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  EXPECT_EQ(sp.s.state, SockStream::kFailed);
}

TEST(Sockput, SendTimeoutIsToldNotPrinted) {
  // A relay that reads nothing: the socket buffer fills and the wait ends.
  for (bool held : {false, true}) {
    StreamOnPair sp;
    sp.s.timeout_ms = 50;
    std::string big(4 << 20, 'x');
    CaptureStderr();
    if (held) {
      sockhold(sp.s);
      sockputs(big.c_str(), sp.s);
      EXPECT_EQ(sockflush(sp.s), -1);
    } else {
      EXPECT_EQ(sockwrite(sp.s, big.data(), big.size()), -1);
    }
    EXPECT_EQ(GetCapturedStderr(), "") << held;
    EXPECT_EQ(sp.s.state, SockStream::kTimedOut) << held;
  }
}

TEST(SockHold, HeldUntilTheReplyIsRead) {
  StreamOnPair sp;
  sockhold(sp.s);
  sockprintf(sp.s, "%s\r\n", "Received: by x");
  sockputc('.', sp.s);
  sockputs(".line\r\n", sp.s);
  EXPECT_EQ(sp.received(), "");
  sp.feed("250 ok\r\n");
  char line[64];
  sockgets(line, sizeof line, sp.s);  // flushes before it waits
  EXPECT_STREQ(line, "250 ok\r\n");
  EXPECT_EQ(sp.received(), "Received: by x\r\n..line\r\n");
  EXPECT_EQ(sockputs("QUIT\r\n", sp.s), 1);  // no longer held
  EXPECT_EQ(sp.received(), "QUIT\r\n");
}

TEST(SockHold, MoreThanTheBufferKeepsItsOrder) {
  StreamOnPair sp;
  int size = 1 << 20;
  setsockopt(sp.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sp.ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string expected;
  sockhold(sp.s);
  for (int i = 0; i < 3000; ++i) {
    std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    sockprintf(sp.s, "%s\r\n", line.c_str());
    expected += line + "\r\n";
  }
  std::string big(100000, 'b');
  sockputs(big.c_str(), sp.s);
  expected += big;
  sockputs("\r\n.\r\n", sp.s);
  expected += "\r\n.\r\n";
  EXPECT_EQ(sockflush(sp.s), 0);
  std::string got;
  while (got.size() < expected.size()) {
    std::string more = sp.received();
    if (more.empty())
      break;
    got += more;
  }
  EXPECT_EQ(got, expected);
}

// While holding, every send is from the held buffer, a text larger than it
// included: the text's own buffer is touched by its reader alone.
TEST(SockHold, SendsOnlyFromTheHeldBuffer) {
  struct Recorder : Transport {
    const SockStream *s = nullptr;
    std::string got;
    bool elsewhere = false;
    long read(char *, size_t, int) override { return 0; }
    bool pending() const override { return false; }
    long write(const char *data, size_t len, int) override {
      const char *held = s->held.get();
      elsewhere |= data < held || data + len > held + kHoldSize;
      got.append(data, len);
      return static_cast<long>(len);
    }
  } rec;
  SockStream s(-1);
  rec.s = &s;
  s.transport = &rec;
  sockhold(s);
  std::string big(3 * kHoldSize + 5, 'm');
  sockputs("head\r\n", s);
  sockwrite(s, big.data(), big.size());
  sockputs("\r\n", s);
  EXPECT_EQ(sockflush(s), 0);
  EXPECT_EQ(rec.got, "head\r\n" + big + "\r\n");
  EXPECT_FALSE(rec.elsewhere);
}

TEST(SockHold, FailedSendIsReportedOnce) {
  StreamOnPair sp;
  sp.closepeer();
  sockhold(sp.s);
  CaptureStderr();
  for (int i = 0; i < 5000; ++i)
    sockputs("a line of the message text\r\n", sp.s);
  EXPECT_EQ(sockflush(sp.s), -1);
  EXPECT_EQ(GetCapturedStderr(), senderror(EPIPE));
  EXPECT_EQ(sp.s.state, SockStream::kFailed);
}

// Every send first checks that nothing from the relay waits unread; when
// something does, nothing goes out and the stream stays out of step.
TEST(SockInStep, NothingIsSentBehindAnUnreadReply) {
  struct Case {
    const char *what;
    std::string fed;   // what the relay sent
    int readlines;     // lines read before the send
    bool held;         // the send is of held output (the message text)
    bool instep;
  } cases[] = {
      {"nothing came", "", 0, false, true},
      {"every reply read", "250 ok\r\n", 1, false, true},
      {"a line in the read-ahead", "250 ok\r\n250 stray\r\n", 1, false, false},
      {"a line still in the socket", "250 stray\r\n", 0, false, false},
      {"held text behind a line in the read-ahead", "354 go\r\n250 stray\r\n", 1, true, false},
      {"held text behind a line in the socket", "250 stray\r\n", 0, true, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StreamOnPair sp;
    sp.feed(c.fed);
    char line[64];
    for (int i = 0; i < c.readlines; ++i)
      ASSERT_NE(sockgets(line, sizeof line, sp.s), nullptr);
    CaptureStderr();
    if (c.held) {
      sockhold(sp.s);
      sockputs("text\r\n", sp.s);
      sockputs(".\r\n", sp.s);
      EXPECT_EQ(sockflush(sp.s), c.instep ? 0 : -1);
    } else {
      EXPECT_EQ(sockputs("RCPT TO:<a>\r\n", sp.s), c.instep ? 1 : -1);
    }
    EXPECT_EQ(GetCapturedStderr(), "");  // the dialogue says it, naming the relay
    EXPECT_EQ(sp.received(), c.instep ? (c.held ? "text\r\n.\r\n" : "RCPT TO:<a>\r\n") : "");
    EXPECT_EQ(sp.s.state, c.instep ? SockStream::kOk : SockStream::kOutOfStep);
    if (c.instep)
      continue;
    // Out of step for good: what waits is never read as a reply, and
    // nothing more is sent, even once the socket is empty.
    EXPECT_TRUE(sockwaiting(sp.s));
    EXPECT_EQ(sockgets(line, sizeof line, sp.s), nullptr);
    EXPECT_EQ(sockgetc(sp.s), -1);
    EXPECT_EQ(sockgetline(line, sizeof line, sp.s), -1);
    EXPECT_FALSE(sockinstep(sp.s));
    EXPECT_EQ(sockputs("QUIT\r\n", sp.s), -1);
    EXPECT_EQ(sp.received(), "");
  }
}

TEST(SockInStep, MoreWholeRepliesThanOwedAreOutOfStepUpToAClosing421) {
  struct Case {
    const char *what;
    std::string fed;  // what the relay sent, all of it waiting
    int readlines;    // lines read first, each an owed reply
    size_t owed;      // replies owed before those lines were read
    bool instep;
  } cases[] = {
      {"as many as owed", "250 a\r\n250 b\r\n250 c\r\n", 0, 3, true},
      {"fewer, one cut short", "250 a\r\n250 b", 0, 3, true},
      {"a reply of several lines is one", "250-a\r\n250-b\r\n250 c\r\n250 d\r\n", 0, 2, true},
      {"one more", "250 a\r\n250 b\r\n250 c\r\n250 d\r\n", 0, 3, false},
      {"one more once some were read", "250 a\r\n250 b\r\n250 c\r\n", 1, 2, false},
      {"a 421 behind the last owed", "250 a\r\n250 b\r\n421 closing\r\n", 0, 2, true},
      {"a 421 behind a stray line", "250 a\r\n250 x\r\n250 b\r\n421 closing\r\n", 0, 2, false},
      {"a 421 in the place of one, then what answers nothing", "421 closing\r\n250 b\r\n", 0, 1, true},
      {"a 421 unasked, then the reply to QUIT sent ahead", "250 a\r\n421 closing\r\n221 bye\r\n", 0, 2, true},
      {"a stray line, then a 421", "250 a\r\n250 x\r\n421 closing\r\n221 bye\r\n", 0, 1, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    StreamOnPair sp;
    sp.feed(c.fed);
    for (size_t i = 0; i < c.owed; ++i)
      sockowe(sp.s);
    char line[64];
    for (int i = 0; i < c.readlines; ++i) {
      ASSERT_NE(sockgets(line, sizeof line, sp.s), nullptr);
      sp.s.due.pop_front();
    }
    EXPECT_EQ(sockinstep(sp.s), c.instep);
    EXPECT_EQ(sp.s.state, c.instep ? SockStream::kOk : SockStream::kOutOfStep);
  }
}

TEST(SockInStep, AnEndOfTheStreamIsNotAReply) {
  // The send goes ahead and fails as it always did.
  StreamOnPair sp;
  sp.closepeer();
  EXPECT_TRUE(sockinstep(sp.s));
  CaptureStderr();
  EXPECT_EQ(sockputs("QUIT\r\n", sp.s), -1);
  EXPECT_EQ(GetCapturedStderr(), senderror(EPIPE));
  EXPECT_EQ(sp.s.state, SockStream::kFailed);
}

TEST(SockInStep, CheckedBeforeEachWriteOfHeldText) {
  // A line that comes while the text goes out stops the rest of it.
  StreamOnPair sp;
  sockhold(sp.s);
  std::string block(kHoldSize, 'x');
  sockwrite(sp.s, block.data(), block.size());
  sockwrite(sp.s, "y", 1);  // the first block goes out to make room
  EXPECT_EQ(sp.received(), block);
  sp.feed("554 stray\r\n");
  sockwrite(sp.s, block.data(), block.size());
  sockwrite(sp.s, ".\r\n", 3);
  EXPECT_EQ(sockflush(sp.s), -1);
  EXPECT_EQ(sp.received(), "");
  EXPECT_EQ(sp.s.state, SockStream::kOutOfStep);
}
