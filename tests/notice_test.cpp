#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <string>

#include "send.h"
#include "testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Runs the message text through the data phase (sock >= 0) or the copy-only
// reading, and returns the copy.
std::string runtext(const std::string &input, int sock, const char *eol) {
  resetcopy();
  FILE *f = input.empty() ? fopen("/dev/null", "rb")
                          : fmemopen(const_cast<char *>(input.data()), input.size(), "rb");
  sendtext(f, sock, eol);
  fclose(f);
  EXPECT_EQ(static_cast<size_t>(copylength()), strlen(bouncemsg));
  return std::string(bouncemsg, static_cast<size_t>(copylength()));
}

void setrecipients(std::initializer_list<recipient> list) {
  memset(whoto, 0, sizeof whoto);
  whotocount = 0;
  for (const recipient &r : list)
    whoto[whotocount++] = r;
}

std::string onlyfile(const std::string &dir) {
  std::string found;
  DIR *d = opendir(dir.c_str());
  int count = 0;
  while (dirent *e = d ? readdir(d) : nullptr) {
    if (e->d_name[0] == '.')
      continue;
    ++count;
    found = dir + "/" + e->d_name;
  }
  if (d)
    closedir(d);
  EXPECT_EQ(count, 1);
  std::ifstream in(found, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

TEST(MessageText, DotStuffingLineEndsAndCopy) {
  struct Case {
    std::string input;
    std::string wire;
    std::string copy;
  } cases[] = {
      {"Hi\n.end\n", "Hi\r\n..end\r\n", "Hi\r\n.end\r\n"},
      {".\n..two\n", "..\r\n...two\r\n", ".\r\n..two\r\n"},
      {"", "", ""},
      {"last line", "last line\r\n", "last line\r\n"},
      {"crlf\r\n", "crlf\r\n", "crlf\r\n"},
      {std::string("a\0b\n.x\n", 7), "a\r\n..x\r\n", "a\r\n.x\r\n"},
      {"\n", "\r\n", "\r\n"},
  };
  for (const Case &c : cases) {
    SocketPair sp;
    EXPECT_EQ(runtext(c.input, sp.ours, "\r\n"), c.copy) << c.input;
    EXPECT_EQ(sp.received(), c.wire) << c.input;
  }
}

TEST(MessageText, LongLineGoesOutWholeAndUnsplit) {
  std::string line = "." + std::string(5000, 'x');
  SocketPair sp;
  std::string copy = runtext(line + "\n" + ".\n", sp.ours, "\r\n");
  EXPECT_EQ(sp.received(), "." + line + "\r\n..\r\n");
  EXPECT_EQ(copy, line + "\r\n.\r\n");
}

TEST(MessageText, CopyOnlyReadingUsesLf) {
  EXPECT_EQ(runtext("Hi\r\n.end\n", -1, "\n"), "Hi\n.end\n");
}

TEST(MessageText, CopyBound) {
  // Lines of 98 characters plus CR LF: the copy reaches 12000 after 120.
  std::string hundred = std::string(98, 'a') + "\n";
  std::string input;
  for (int i = 0; i < 119; ++i)
    input += hundred;
  // At 11900 characters a long line still goes in whole, then nothing.
  std::string longline(3000, 'L');
  std::string copy = runtext(input + longline + "\nshort\n", -1, "\n");
  EXPECT_EQ(copy.size(), 119u * 99 + 3001);
  EXPECT_EQ(copy.substr(copy.size() - 3001), longline + "\n");
  // At 11999 characters one more line is taken; at 12000 none.
  std::string to11999 = std::string(11998, 'b') + "\n";
  EXPECT_EQ(runtext(to11999 + "c\nd\n", -1, "\n"), to11999 + "c\n");
  std::string to12000 = std::string(11999, 'b') + "\n";
  EXPECT_EQ(runtext(to12000 + "c\n", -1, "\n"), to12000);
}

TEST(MessageText, CopyNeverOverflows) {
  std::string huge(1 << 20, 'h');
  std::string copy = runtext("x\n" + huge + "\nafter\n", -1, "\r\n");
  ASSERT_EQ(copy.size(), static_cast<size_t>(kCopySize - 1));
  EXPECT_EQ(copy.substr(0, 3), "x\r\n");
  EXPECT_EQ(copy.substr(copy.size() - 3), "h\r\n");
}

TEST(Notice, LayoutOfTheWorkedExample) {
  setenv("FAKE_TIME", "794584989", 1);
  strcpy(host_name, "alpha");
  strcpy(whofrom, "joe");
  setrecipients({{"bob", 1, "250 ok"}, {"eve", 0, "550 no such user"}});
  composenotice();
  EXPECT_EQ(bouncenote,
            "From: mailer-daemon@alpha\n"
            "To: joe\n"
            "Date: 07 Mar 95 14:03:09\n"
            "Subject: undeliverable mail\n"
            "\n"
            "The following address(es) were undeliverable.\n"
            "\n"
            " address: eve\n"
            " reason : 550 no such user\n"
            "\n"
            "\n"
            " --- Message follows: --- (may be truncated if long)\n"
            "\n");
  EXPECT_EQ(bouncenote.size(), 232u);
  unsetenv("FAKE_TIME");
}

TEST(Notice, CountIsTheBytesAfterTheBatchLine) {
  struct Case {
    std::string input;
    int sock;  // data phase or copy-only reading
    int refused;
  } cases[] = {
      {"one\ntwo\r\nthree", 0, 1},
      {"lf\nonly\n", -1, 3},
      {"", -1, 300},  // more than fit 16000 bytes: all are listed
      {std::string(20000, 'z') + "\n", 0, 2},
  };
  strcpy(host_name, "host.example");
  strcpy(whofrom, "sender@example");
  for (const Case &c : cases) {
    TempDir dir;
    strcpy(bagdir, dir.path.c_str());
    memset(whoto, 0, sizeof whoto);
    whotocount = 0;
    for (int i = 0; i < c.refused && whotocount < kMaxRecipients; ++i) {
      recipient &r = whoto[whotocount++];
      snprintf(r.address, sizeof r.address, "%0250d", i);
      snprintf(r.reason, sizeof r.reason, "550 %0251d", i);
    }
    SocketPair sp;
    runtext(c.input, c.sock == 0 ? sp.ours : -1, c.sock == 0 ? "\r\n" : "\n");
    std::string copy(bouncemsg, static_cast<size_t>(copylength()));
    writebounce();
    std::string file = onlyfile(dir.path);
    size_t lf = file.find('\n');
    ASSERT_NE(lf, std::string::npos);
    std::string batch = file.substr(0, lf + 1);
    EXPECT_EQ(batch, "#! rmail " + std::to_string(file.size() - batch.size()) + " sender@example\n");
    EXPECT_EQ(file.substr(file.size() - copy.size()), copy);
    EXPECT_EQ(file.substr(batch.size(), bouncenote.size()), bouncenote);
  }
}

TEST(Notice, CannotCreateIsReported) {
  strcpy(bagdir, "/nonexistent/parent/bags");
  setrecipients({{"eve", 0, "550 no"}});
  CaptureStderr();
  EXPECT_EQ(writebounce(), 0);
  EXPECT_EQ(GetCapturedStderr(), "Can not create file in /nonexistent/parent/bags! \n");
}
