#include "sockstream.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(Sockgets, ReadsOneLineAtATimeAndNothingMore) {
  SocketPair sp;
  sp.feed("250 first\r\n354 second\r\n");
  char line[64];
  ASSERT_EQ(sockgets(line, sizeof line, sp.ours), line);
  EXPECT_STREQ(line, "250 first\r\n");
  ASSERT_EQ(sockgets(line, sizeof line, sp.ours), line);
  EXPECT_STREQ(line, "354 second\r\n");
}

TEST(Sockgets, CutsAtSizeAndLeavesTheRestForTheNextCall) {
  SocketPair sp;
  sp.feed("abcdefgh\r\n");
  char line[8];
  sockgets(line, 8, sp.ours);
  EXPECT_STREQ(line, "abcdefg");
  sockgets(line, 8, sp.ours);
  EXPECT_STREQ(line, "h\r\n");
}

TEST(Sockgets, NewlineAsLastByteThatFits) {
  SocketPair sp;
  sp.feed("abcdef\nrest");
  char line[8];
  sockgets(line, 8, sp.ours);
  EXPECT_STREQ(line, "abcdef\n");
}

TEST(Sockgets, SizeOneReceivesNothing) {
  SocketPair sp;
  sp.feed("x");
  char line[4] = "zz";
  EXPECT_EQ(sockgets(line, 1, sp.ours), line);
  EXPECT_STREQ(line, "");
  EXPECT_EQ(sockgetc(sp.ours), 'x');
}

TEST(Sockgets, PeerClosingIsNoError) {
  struct Case {
    const char *sent;
    const char *expected;
  } cases[] = {{"", ""}, {"250 par", "250 par"}};
  for (const Case &c : cases) {
    SocketPair sp;
    sp.feed(c.sent);
    sp.closepeer();
    char line[64];
    CaptureStderr();
    EXPECT_EQ(sockgets(line, sizeof line, sp.ours), line);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_STREQ(line, c.expected);
  }
}

TEST(Sockgets, ReceiveErrorIsReportedOnce) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);  // recv on a pipe fails with ENOTSOCK
  char line[16];
  CaptureStderr();
  EXPECT_EQ(sockgets(line, sizeof line, fds[0]), nullptr);
  EXPECT_EQ(GetCapturedStderr(), std::string("Error on socket recv: ") + strerror(ENOTSOCK) + "\n");
  CaptureStderr();
  EXPECT_EQ(sockgetc(fds[0]), -1);
  EXPECT_EQ(GetCapturedStderr(), std::string("Error on socket recv: ") + strerror(ENOTSOCK) + "\n");
  close(fds[0]);
  close(fds[1]);
}

TEST(Sockgetc, ReturnsSignedByteAndMinusOneAtEnd) {
  SocketPair sp;
  sp.feed("\xc8");
  sp.closepeer();
  EXPECT_EQ(sockgetc(sp.ours), -56);
  EXPECT_EQ(sockgetc(sp.ours), -1);
}

TEST(Sockput, SendsExactBytes) {
  SocketPair sp;
  EXPECT_EQ(sockputc('.', sp.ours), 46);
  EXPECT_EQ(sockputc(0x141, sp.ours), 0x141);  // only the low byte goes out
  EXPECT_EQ(sockputs("HELO x\r\n", sp.ours), 1);
  EXPECT_EQ(sockprintf(sp.ours, "%s\r\n", "QUIT"), 6);
  EXPECT_EQ(sp.received(), ".AHELO x\r\nQUIT\r\n");
}

TEST(Sockprintf, TextEndsAtNulButCountDoesNot) {
  SocketPair sp;
  EXPECT_EQ(sockprintf(sp.ours, "ab%cde", 0), 5);
  EXPECT_EQ(sp.received(), "ab");
}

TEST(Sockprintf, LongTextIsSentWhole) {
  SocketPair sp;
  std::string big(10000, 'x');
  EXPECT_EQ(sockprintf(sp.ours, "%s\r\n", big.c_str()), 10002);
  EXPECT_EQ(sp.received(), big + "\r\n");
}

TEST(Sockput, SendErrorIsReportedAndDoesNotKill) {
  SocketPair sp;
  sp.closepeer();
  const std::string expected = std::string("Error on socket send: ") + strerror(EPIPE) + "\n";
  CaptureStderr();
  EXPECT_EQ(sockputc('x', sp.ours), -1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  CaptureStderr();
  EXPECT_EQ(sockputs("x", sp.ours), -1);
  EXPECT_EQ(GetCapturedStderr(), expected);
  CaptureStderr();
  EXPECT_EQ(sockprintf(sp.ours, "%s", "x"), -1);
  EXPECT_EQ(GetCapturedStderr(), expected);
}

TEST(SockHold, HeldUntilTheReplyIsRead) {
  SocketPair sp;
  sockhold(sp.ours);
  sockprintf(sp.ours, "%s\r\n", "Received: by x");
  sockputc('.', sp.ours);
  sockputs(".line\r\n", sp.ours);
  EXPECT_EQ(sp.received(), "");
  sp.feed("250 ok\r\n");
  char line[64];
  sockgets(line, sizeof line, sp.ours);  // flushes before it waits
  EXPECT_STREQ(line, "250 ok\r\n");
  EXPECT_EQ(sp.received(), "Received: by x\r\n..line\r\n");
  EXPECT_EQ(sockputs("QUIT\r\n", sp.ours), 1);  // no longer held
  EXPECT_EQ(sp.received(), "QUIT\r\n");
}

TEST(SockHold, MoreThanTheBufferKeepsItsOrder) {
  SocketPair sp;
  int size = 1 << 20;
  setsockopt(sp.peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sp.ours, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  std::string expected;
  sockhold(sp.ours);
  for (int i = 0; i < 3000; ++i) {
    std::string line = std::to_string(i) + std::string(static_cast<size_t>(i % 97), 'x');
    sockprintf(sp.ours, "%s\r\n", line.c_str());
    expected += line + "\r\n";
  }
  std::string big(100000, 'b');
  sockputs(big.c_str(), sp.ours);
  expected += big;
  sockputs("\r\n.\r\n", sp.ours);
  expected += "\r\n.\r\n";
  EXPECT_EQ(sockflush(sp.ours), 0);
  std::string got;
  while (got.size() < expected.size()) {
    std::string more = sp.received();
    if (more.empty())
      break;
    got += more;
  }
  EXPECT_EQ(got, expected);
}

TEST(SockHold, FailedSendIsReportedOnce) {
  SocketPair sp;
  sp.closepeer();
  sockhold(sp.ours);
  CaptureStderr();
  for (int i = 0; i < 5000; ++i)
    sockputs("a line of the message text\r\n", sp.ours);
  EXPECT_EQ(sockflush(sp.ours), -1);
  EXPECT_EQ(GetCapturedStderr(), std::string("Error on socket send: ") + strerror(EPIPE) + "\n");
}
