#include "clientlib.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

// Points the link at a socket pair for the length of a test.
struct LinkOnPair : SocketPair {
  LinkOnPair() { sockt = ours; }
  ~LinkOnPair() { sockt = -1; }
};

}  // namespace

TEST(GetServer, RemovesTheLineEnd) {
  struct Case {
    const char *sent;
    const char *first;
    const char *second;
  } cases[] = {
      {"250 OK\r\n", "250 OK", ""},
      {"250 OK\n", "250 OK", ""},
      {"250 a\rb\n354 go\r\n", "250 a", "354 go"},  // all after a lone CR goes
      {"250 no end", "250 no end", ""},
  };
  for (const Case &c : cases) {
    LinkOnPair link;
    link.feed(c.sent);
    link.closepeer();
    char line[64];
    EXPECT_EQ(get_server(line, sizeof line), 0);
    EXPECT_STREQ(line, c.first) << c.sent;
    EXPECT_EQ(get_server(line, sizeof line), 0);
    EXPECT_STREQ(line, c.second) << c.sent;
  }
}

TEST(GetServer, LongReplyComesInPieces) {
  LinkOnPair link;
  link.feed(std::string(300, 'a') + "\r\n");
  char line[256];
  get_server(line, sizeof line);
  EXPECT_EQ(std::string(line), std::string(255, 'a'));
  get_server(line, sizeof line);
  EXPECT_EQ(std::string(line), std::string(45, 'a'));
}

TEST(GetServer, ReceiveErrorGivesMinusOne) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  sockt = fds[0];
  char line[16];
  CaptureStderr();
  EXPECT_EQ(get_server(line, sizeof line), -1);
  EXPECT_NE(GetCapturedStderr().find("Error on socket recv: "), std::string::npos);
  sockt = -1;
  close(fds[0]);
  close(fds[1]);
}

TEST(PutServer, EchoesAndSendsPercentUnchanged) {
  LinkOnPair link;
  CaptureStderr();
  put_server("MAIL FROM: <100%s%n@x>");
  EXPECT_EQ(GetCapturedStderr(), ">>> MAIL FROM: <100%s%n@x>\n");
  EXPECT_EQ(link.received(), "MAIL FROM: <100%s%n@x>\r\n");
}

TEST(CloseServer, SendsQuitReadsReplyAndCloses) {
  LinkOnPair link;
  link.feed("221 bye\r\n");
  CaptureStdout();
  CaptureStderr();
  close_server();
  EXPECT_EQ(GetCapturedStderr(), ">>> QUIT\n");
  EXPECT_EQ(GetCapturedStdout(), "Closing socket.\n");
  EXPECT_EQ(link.received(), "QUIT\r\n");
  EXPECT_EQ(sockt, -1);
  link.ours = -1;  // already closed by close_server
}

TEST(CloseServer, WithoutLinkDoesNothing) {
  sockt = -1;
  CaptureStdout();
  CaptureStderr();
  close_server();
  EXPECT_EQ(GetCapturedStderr(), "");
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST(HandleServerResponse, AcceptsOnly2xx) {
  struct Case {
    int code;
    int result;
  } cases[] = {{199, -1}, {200, 0}, {250, 0}, {299, 0}, {300, -1}, {-1, -1}, {0, -1}};
  for (const Case &c : cases) {
    CaptureStdout();
    EXPECT_EQ(handle_server_response(c.code, "relay"), c.result);
    std::string out = GetCapturedStdout();
    if (c.result == 0)
      EXPECT_EQ(out, "");
    else
      EXPECT_EQ(out, "Unexpected response code from relay news server: " + std::to_string(c.code) + "\n");
  }
}

TEST(GetServerByFile, FirstLineThatIsNeitherEmptyNorComment) {
  struct Case {
    std::string contents;
    bool found;
    std::string name;
  } cases[] = {
      {"# relay list\n\n#other\nmail.example\nsecond\n", true, "mail.example"},
      {"# only comments\n\n#\n", false, ""},
      {"", false, ""},
      {"   \nrelay\n", true, "   "},
      {"relay", true, "relay"},
      {"relay\r\nother\r\n", true, "relay\r"},
      {"\r\nrelay\r\n", true, "\r"},
      // Lines longer than the buffer are judged in 255-character pieces.
      {"#" + std::string(300, 'a') + "\nrelay\n", true, std::string(46, 'a')},
      {"#" + std::string(254, 'a') + "#more\nrelay\n", true, "relay"},
      {"#" + std::string(254, 'a') + "\nrelay\n", true, "relay"},
      {std::string(300, 'r') + "\n", true, std::string(255, 'r')},
  };
  unsetenv("MAILSERVER");
  TempDir dir;
  const std::string path = dir.path + "/server";
  for (const Case &c : cases) {
    std::ofstream(path, std::ios::binary) << c.contents;
    const char *name = getserverbyfile(path.c_str());
    if (!c.found) {
      EXPECT_EQ(name, nullptr) << c.contents;
      continue;
    }
    ASSERT_NE(name, nullptr) << c.contents;
    EXPECT_EQ(std::string(name), c.name);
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
