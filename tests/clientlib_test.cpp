#include "clientlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "transaction.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

using Lines = std::vector<std::string>;

// A link on our end of a socket pair; the test plays the relay on `peer`.
struct LinkOnPair : SocketPair {
  std::unique_ptr<Link> owned = std::make_unique<Link>();
  Link &link = *owned;
  LinkOnPair() { link.sock.reset(ours); }
  ~LinkOnPair() {
    if (link.sockt() < 0)
      ours = -1;  // closed by the code under test
    link.sock.reset(-1);  // the pair closes its own end
  }
  // The next reply, or "<lost>" when it never came whole.
  std::string reply(int size = 2048, Lines *lines = nullptr) {
    Reply r;
    int got = get_server(link, &r, size);
    if (lines != nullptr)
      *lines = r.lines;
    return got < 0 ? "<lost>" : r.text;
  }
};

}  // namespace

TEST(GetServer, RemovesTheLineEnd) {
  struct Case {
    const char *sent;
    const char *first;
    const char *second;
  } cases[] = {
      {"250 OK\r\n", "250 OK", "<lost>"},
      {"250 OK\n", "250 OK", "<lost>"},
      {"250 a\rb\n354 go\r\n", "250 a", "354 go"},  // all after a lone CR goes
      {"250 a\r\r\n354 go\r\n", "250 a", "354 go"},
      {"250 no end", "<lost>", "<lost>"},  // the stream ended inside the reply
      {"", "<lost>", "<lost>"},
  };
  for (const Case &c : cases) {
    LinkOnPair pair;
    pair.feed(c.sent);
    pair.closepeer();
    EXPECT_EQ(pair.reply(), c.first) << c.sent;
    EXPECT_EQ(pair.reply(), c.second) << c.sent;
  }
}

TEST(GetServer, MultiLineRepliesAreReadWhole) {
  struct Reply {
    std::string plain;   // as the plain run joins it
    std::string joined;  // with joinlines: the code once, " / " between the lines
    Lines lines;
  };
  struct Case {
    std::string sent;
    std::vector<Reply> replies;
  } cases[] = {
      {"550-5.1.1 no such user\r\n550 5.1.1 see help\r\n250 ok\r\n",
       {{"550-5.1.1 no such user 5.1.1 see help", "550 5.1.1 no such user / see help",
         {"550-5.1.1 no such user", "550 5.1.1 see help"}},
        {"250 ok", "250 ok", {"250 ok"}}}},
      // Postfix's refusal with a help line.
      {"550-5.1.1 <x@y>: Recipient address rejected: User unknown\r\n550 5.1.1 Help: https://h.test/\r\n",
       {{"550-5.1.1 <x@y>: Recipient address rejected: User unknown 5.1.1 Help: https://h.test/",
         "550 5.1.1 <x@y>: Recipient address rejected: User unknown / Help: https://h.test/",
         {"550-5.1.1 <x@y>: Recipient address rejected: User unknown", "550 5.1.1 Help: https://h.test/"}}}},
      // Another enhanced code on a later line stays; so does one of another class.
      {"550-5.1.1 a\r\n550 5.7.1 b\r\n", {{"550-5.1.1 a 5.7.1 b", "550 5.1.1 a / 5.7.1 b", {"550-5.1.1 a", "550 5.7.1 b"}}}},
      {"550-4.1.1 a\r\n550 4.1.1 b\r\n", {{"550-4.1.1 a 4.1.1 b", "550 4.1.1 a / 4.1.1 b", {"550-4.1.1 a", "550 4.1.1 b"}}}},
      {"220-first\r\n220-second\r\n220 ready\r\n",
       {{"220-first second ready", "220 first / second / ready", {"220-first", "220-second", "220 ready"}}}},
      // A continuation line with nothing after its code adds no space.
      {"250-a\r\n250-\r\n250 b\r\n", {{"250-a b", "250 a / b", {"250-a", "250-", "250 b"}}}},
      {"220-\r\n550 extra\r\n", {{"220- extra", "220  / extra", {"220-", "550 extra"}}}},
      // Only the fourth character decides, and a line of three ends it.
      {"250-a\r\n250\r\n25-x\r\n", {{"250-a", "250 a", {"250-a", "250"}}, {"25-x", "25-x", {"25-x"}}}},
      {"250-a\rjunk\n250 b\n", {{"250-a b", "250 a / b", {"250-a", "250 b"}}}},
      {"250 -x\r\n", {{"250 -x", "250 -x", {"250 -x"}}}},
  };
  for (bool joining : {false, true}) {
    for (const Case &c : cases) {
      LinkOnPair pair;
      pair.link.joinlines = joining;
      pair.feed(c.sent);
      pair.closepeer();
      for (const Reply &want : c.replies) {
        Lines got = {"stale"};
        EXPECT_EQ(pair.reply(2048, &got), joining ? want.joined : want.plain) << c.sent;
        EXPECT_EQ(got, want.lines) << c.sent;
      }
      EXPECT_EQ(pair.reply(), "<lost>") << c.sent;
      EXPECT_EQ(pair.link.lost(), SockStream::kClosed);
    }
  }
}

TEST(GetServer, JoinedReplyIsCutToSize) {
  struct Case {
    int size;
    const char *joined;
  } cases[] = {{1, ""}, {5, "250-"}, {8, "250-abc"}, {9, "250-abc "}, {11, "250-abc de"}, {64, "250-abc def"}};
  for (const Case &c : cases) {
    LinkOnPair pair;
    pair.feed("250-abc\r\n250 def\r\n354 next\r\n");
    Lines lines;
    EXPECT_EQ(pair.reply(c.size, &lines), c.joined) << c.size;
    EXPECT_EQ(lines, (Lines{"250-abc", "250 def"}));
    EXPECT_EQ(pair.reply(), "354 next") << "the cut text is still read: " << c.size;
  }
}

TEST(GetServer, LongLinesAreReadWholeAndCutAt512) {
  const std::string next = "250 next";
  for (size_t length : {300, 511, 512, 513, 514, 515, 600, 5000}) {
    for (const char *eol : {"\r\n", "\n"}) {
      std::string text = "250 " + std::string(length - 4, 'a');
      std::string kept = text.substr(0, std::min<size_t>(length, kReplyLineMax));
      {
        LinkOnPair pair;
        pair.feed(text + eol + next + "\r\n");
        EXPECT_EQ(pair.reply(), kept) << length << " " << (eol[0] == '\r' ? "CR LF" : "LF");
        EXPECT_EQ(pair.reply(), next) << length;
      }
      {
        // The same line as a continuation line.
        LinkOnPair pair;
        std::string cont = "250-" + text.substr(4);
        pair.feed("250-first\r\n" + cont + eol + "250 last\r\n" + next + "\r\n");
        Lines lines;
        EXPECT_EQ(pair.reply(2048, &lines), "250-first " + kept.substr(4) + " last") << length;
        ASSERT_EQ(lines.size(), 3u);
        EXPECT_EQ(lines[1].size(), kept.size());
        EXPECT_EQ(pair.reply(), next) << length;
      }
    }
  }
}

TEST(GetServer, ReplyThatNeverCameWholeIsLost) {
  const std::string longline(600, 'a');
  const std::string cases[] = {
      "",
      "250 no end",
      "250-first\r\n",
      "250-first\r\n250 par",
      "250-" + longline,  // inside the part of a long line that is dropped
      "250-" + longline + "\r\n",
      longline.substr(0, 514),  // exactly what fits the line, no end
  };
  for (const std::string &sent : cases) {
    for (bool closed : {true, false}) {
      LinkOnPair pair;
      pair.feed(sent);
      if (closed)
        pair.closepeer();
      else
        pair.link.sock.timeout_ms = 50;  // a relay gone silent
      CaptureStdout();
      CaptureStderr();
      EXPECT_EQ(pair.reply(), "<lost>") << sent;
      EXPECT_EQ(GetCapturedStderr(), "");
      EXPECT_EQ(GetCapturedStdout(), "");
      EXPECT_EQ(pair.link.lost(), closed ? SockStream::kClosed : SockStream::kTimedOut) << sent;
    }
  }
}

TEST(GetServer, EndlessRepliesAreGivenUp) {
  std::string manylines;
  for (int i = 0; i < 1000; ++i)
    manylines += "250-x\r\n";
  const std::string cases[] = {
      manylines + "250 end\r\n",                        // too many lines
      "250-" + std::string(70000, 'a') + "\r\n250 end\r\n",  // one line without end in sight
      [] {
        std::string s;
        for (int i = 0; i < 200; ++i)
          s += "250-" + std::string(500, 'b') + "\r\n";
        return s + "250 end\r\n";
      }(),  // too many bytes
  };
  for (const std::string &sent : cases) {
    LinkOnPair pair;
    int size = 1 << 20;
    setsockopt(pair.peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    pair.feed(sent);
    pair.closepeer();
    CaptureStderr();
    Lines lines;
    EXPECT_EQ(pair.reply(2048, &lines), "<lost>");
    EXPECT_EQ(GetCapturedStderr(), "The relay's reply is longer than 65536 bytes or 1000 lines.\n");
    EXPECT_EQ(pair.link.lost(), SockStream::kFailed);
    EXPECT_LE(lines.size(), 1000u);
  }
}

TEST(GetServer, TimeLimitIsForTheWholeReply) {
  LinkOnPair pair;
  pair.link.sock.timeout_ms = 300;
  // A byte every 100 ms: each wait is short, the reply never ends.
  std::thread trickle([&] {
    for (int i = 0; i < 10; ++i) {
      pair.feed("2");
      usleep(100 * 1000);
    }
  });
  EXPECT_EQ(pair.reply(), "<lost>");
  EXPECT_EQ(pair.link.lost(), SockStream::kTimedOut);
  trickle.join();
}

TEST(GetServer, ReceiveErrorGivesMinusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  auto link = std::make_unique<Link>();
  link->sock.reset(fds[0]);
  Reply reply;
  CaptureStderr();
  EXPECT_EQ(get_server(*link, &reply, 16), -1);
  EXPECT_NE(GetCapturedStderr().find("Error on socket recv: "), std::string::npos);
  EXPECT_EQ(link->lost(), SockStream::kFailed);
  link->sock.reset(-1);
  close(fds[0]);
  close(fds[1]);
}

TEST(PutServer, EchoesAndSendsPercentUnchanged) {
  LinkOnPair pair;
  CaptureStderr();
  put_server(pair.link, "MAIL FROM: <100%s%n@x>");
  EXPECT_EQ(GetCapturedStderr(), ">>> MAIL FROM: <100%s%n@x>\n");
  EXPECT_EQ(pair.received(), "MAIL FROM: <100%s%n@x>\r\n");
}

TEST(CloseServer, SendsQuitReadsReplyAndCloses) {
  struct Case {
    const char *reply;
    bool silent;  // the relay neither answers nor hangs up
  } cases[] = {{"221 bye\r\n", false}, {"221-bye\r\n221 now\r\n", false}, {"", false}, {"", true}};
  for (const Case &c : cases) {
    LinkOnPair pair;
    pair.link.timeouts.command = c.silent ? 50 : -1;
    // The relay answers once QUIT has come (a reply before it would be out
    // of step), leaving it unread for the test to see.
    std::thread relay([&] {
      char quit[8];
      for (int i = 0; i < 5000 && recv(pair.peer, quit, sizeof quit, MSG_PEEK | MSG_DONTWAIT) < 6; ++i)
        usleep(1000);
      pair.feed(c.reply);
      if (!c.silent)
        shutdown(pair.peer, SHUT_WR);  // hangs up after its reply, still reads
    });
    CaptureStdout();
    CaptureStderr();
    close_server(pair.link);
    relay.join();
    EXPECT_EQ(GetCapturedStderr(), ">>> QUIT\n") << c.reply;
    EXPECT_EQ(GetCapturedStdout(), "Closing socket.\n");
    EXPECT_EQ(pair.received(), "QUIT\r\n");
    EXPECT_EQ(pair.link.sockt(), -1);
    EXPECT_EQ(pair.link.lost(), SockStream::kOk);
  }
}

TEST(CloseServer, NoQuitBehindALineOutOfStep) {
  for (bool maybedelivered : {false, true}) {
    LinkOnPair pair;
    pair.link.host = "relay.test";
    pair.feed("250 stray\r\n");
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(close_server(pair.link, maybedelivered), -1);
    EXPECT_EQ(GetCapturedStderr(),
              std::string("relay.test sent something before it was asked: its replies are out of step with the "
                          "commands, and nothing more is sent to it.") +
                  (maybedelivered ? " The message may have been delivered: check before sending it again." : "") +
                  "\n");
    EXPECT_EQ(GetCapturedStdout(), "Closing socket.\n");
    EXPECT_EQ(pair.received(), "");
    EXPECT_EQ(pair.link.sockt(), -1);
  }
}

TEST(PutServer, NothingShownOrSentBehindALineOutOfStep) {
  LinkOnPair pair;
  pair.feed("250 ok\r\n250 stray\r\n");
  EXPECT_EQ(pair.reply(), "250 ok");
  CaptureStderr();
  put_server(pair.link, "RCPT TO:<a>");
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(pair.received(), "");
  EXPECT_EQ(pair.link.lost(), SockStream::kOutOfStep);
  EXPECT_EQ(pair.reply(), "<lost>");  // the stray line is never taken for the reply
}

TEST(DropServer, ClosesWithoutAWord) {
  LinkOnPair pair;
  pair.link.sock.state = SockStream::kTimedOut;
  CaptureStdout();
  CaptureStderr();
  drop_server(pair.link);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "Closing socket.\n");
  EXPECT_EQ(pair.link.sockt(), -1);
  EXPECT_EQ(pair.received(), "");
  char byte;
  EXPECT_EQ(read(pair.peer, &byte, 1), 0) << "the relay sees the link closed";
}

TEST(CloseServer, WithoutLinkDoesNothing) {
  auto link = std::make_unique<Link>();
  CaptureStdout();
  CaptureStderr();
  close_server(*link);
  drop_server(*link);
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(GetServerByFile, FirstLineThatIsNeitherEmptyNorComment) {
  const std::string r255(255, 'r');
  struct Case {
    std::string contents;
    bool found;
    std::string name;
    int toolong = 0;  // the line refused as too long
  } cases[] = {
      {"# relay list\n\n#other\nmail.example\nsecond\n", true, "mail.example"},
      {"# only comments\n\n#\n", false, ""},
      {"", false, ""},
      {"   \nrelay\n", true, "   "},
      {"relay", true, "relay"},
      {"re\rlay\n", true, "re\rlay"},  // only a CR before the LF goes
      {"relay\r\nother\r\n", true, "relay"},
      {"\r\n\r\nrelay\r\n", true, "relay"},
      {"relay\r\r\n", true, "relay\r"},
      // A long comment is skipped whole, however long.
      {"#" + std::string(300, 'a') + "\nrelay\n", true, "relay"},
      {"#" + std::string(254, 'a') + "#more\nrelay\n", true, "relay"},
      {"#" + std::string(254, 'a') + "\nrelay\n", true, "relay"},
      {"#" + std::string(5000, 'a') + "\r\nrelay\r\n", true, "relay"},
      // 255 characters are a name; one more is refused, with its line.
      {r255 + "\n", true, r255},
      {r255 + "\r\n", true, r255},
      {r255, true, r255},
      {r255.substr(1) + "\r\n", true, r255.substr(1)},
      {r255 + "r\n", false, "", 1},
      {r255 + "r", false, "", 1},
      {r255 + "\rx\n", false, "", 1},
      {"#c\n\n" + std::string(300, 'r') + "\nrelay\n", false, "", 3},
      {"#" + std::string(300, 'a') + "\n" + r255 + "rr\r\n", false, "", 2},
  };
  unsetenv("MAILSERVER");
  TempDir dir;
  const std::string path = dir.path + "/server";
  for (const Case &c : cases) {
    std::ofstream(path, std::ios::binary) << c.contents;
    CaptureStderr();
    const char *name = getserverbyfile(path.c_str());
    std::string err = GetCapturedStderr();
    std::string shown = c.contents.substr(0, 40);
    std::string refusal;
    if (c.toolong != 0)
      refusal = path + ": line " + std::to_string(c.toolong) + " is too long for a relay name (at most 255 characters).\n";
    EXPECT_EQ(err, refusal) << shown;
    if (!c.found) {
      EXPECT_EQ(name, nullptr) << shown;
      continue;
    }
    ASSERT_NE(name, nullptr) << shown;
    EXPECT_EQ(std::string(name), c.name) << shown;
  }
  EXPECT_EQ(getserverbyfile(nullptr), nullptr);
  EXPECT_EQ(getserverbyfile((dir.path + "/missing").c_str()), nullptr);
}

TEST(GetServerByFile, MailserverWinsEvenWhenEmpty) {
  TempDir dir;
  const std::string path = dir.path + "/server";
  std::ofstream(path) << "fromfile\n";
  setenv("MAILSERVER", "", 1);
  const char *name = getserverbyfile(path.c_str());
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "");
  setenv("MAILSERVER", "relay.example", 1);
  EXPECT_STREQ(getserverbyfile(nullptr), "relay.example");
  setenv("MAILSERVER", std::string(256, 'm').c_str(), 1);
  CaptureStderr();
  EXPECT_EQ(getserverbyfile(path.c_str()), nullptr);
  EXPECT_EQ(GetCapturedStderr(), "MAILSERVER is too long (at most 255 characters).\n");
  unsetenv("MAILSERVER");
}
