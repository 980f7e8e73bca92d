#include "notice.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/resource.h>

#include "message.h"
#include "run.h"
#include "setup.h"
#include "sockstream.h"
#include "testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

FILE *openinput(const std::string &input) {
  return input.empty() ? fopen("/dev/null", "rb") : fmemopen(const_cast<char *>(input.data()), input.size(), "rb");
}

// Runs the message text through the data phase (sock given) or the
// copy-only reading into copy, and returns the copy.
std::string runtext(const std::string &input, SockStream *sock, const char *eol, MessageCopy &copy) {
  copy = MessageCopy();
  FILE *f = openinput(input);
  EXPECT_EQ(sendtext(f, sock, eol, copy).end, TextRead::kWhole);
  fclose(f);
  EXPECT_EQ(static_cast<size_t>(copy.copylen), strlen(copy.bouncemsg));
  return std::string(copy.bouncemsg, static_cast<size_t>(copy.copylen));
}

std::string runtext(const std::string &input, SockStream *sock, const char *eol) {
  auto copy = std::make_unique<MessageCopy>();
  return runtext(input, sock, eol, *copy);
}

// A stream on our end of a socket pair, for the data phase.
struct StreamOnPair : SocketPair {
  std::unique_ptr<SockStream> owned = std::make_unique<SockStream>(ours);
  SockStream *s = owned.get();
};

void setrecipients(Run &run, std::initializer_list<recipient> list) {
  run.whoto.clear();
  for (const recipient &r : list)
    run.whoto.push_back(r);
}

// The one file in dir.
std::string onlyfile(const std::string &dir) {
  std::vector<std::string> names = listdir(dir);
  EXPECT_EQ(names.size(), 1u);
  return names.empty() ? "" : slurp(dir + "/" + names[0]);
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
    StreamOnPair sp;
    EXPECT_EQ(runtext(c.input, sp.s, "\r\n"), c.copy) << c.input;
    EXPECT_EQ(sp.received(), c.wire) << c.input;
  }
}

TEST(MessageText, LongLineGoesOutWholeAndUnsplit) {
  std::string line = "." + std::string(5000, 'x');
  StreamOnPair sp;
  std::string copy = runtext(line + "\n" + ".\n", sp.s, "\r\n");
  EXPECT_EQ(sp.received(), "." + line + "\r\n..\r\n");
  EXPECT_EQ(copy, line + "\r\n.\r\n");
}

TEST(MessageText, CopyOnlyReadingUsesLf) { EXPECT_EQ(runtext("Hi\r\n.end\n", nullptr, "\n"), "Hi\n.end\n"); }

TEST(MessageText, CopyBound) {
  // Lines of 98 characters plus CR LF: the copy reaches 12000 after 120.
  std::string hundred = std::string(98, 'a') + "\n";
  std::string input;
  for (int i = 0; i < 119; ++i)
    input += hundred;
  // At 11900 characters a long line still goes in whole, then nothing.
  std::string longline(3000, 'L');
  std::string copy = runtext(input + longline + "\nshort\n", nullptr, "\n");
  EXPECT_EQ(copy.size(), 119u * 99 + 3001);
  EXPECT_EQ(copy.substr(copy.size() - 3001), longline + "\n");
  // At 11999 characters one more line is taken; at 12000 none.
  std::string to11999 = std::string(11998, 'b') + "\n";
  EXPECT_EQ(runtext(to11999 + "c\nd\n", nullptr, "\n"), to11999 + "c\n");
  std::string to12000 = std::string(11999, 'b') + "\n";
  EXPECT_EQ(runtext(to12000 + "c\n", nullptr, "\n"), to12000);
}

TEST(MessageText, CopyNeverOverflows) {
  std::string huge(1 << 20, 'h');
  std::string copy = runtext("x\n" + huge + "\nafter\n", nullptr, "\r\n");
  ASSERT_EQ(copy.size(), static_cast<size_t>(kCopySize - 1));
  EXPECT_EQ(copy.substr(0, 3), "x\r\n");
  EXPECT_EQ(copy.substr(copy.size() - 3), "h\r\n");
}

TEST(MessageText, SecondReadingAddsToTheSameCopy) {
  // The data phase leaves the copy; the copy-only reading of the rest of
  // the input goes on after it.
  auto copy = std::make_unique<MessageCopy>();
  std::string input = "one\n";
  FILE *f = openinput(input);
  StreamOnPair sp;
  EXPECT_EQ(sendtext(f, sp.s, "\r\n", *copy).end, TextRead::kWhole);
  fclose(f);
  input = "two\n";
  f = openinput(input);
  EXPECT_EQ(sendtext(f, nullptr, "\n", *copy).end, TextRead::kWhole);
  fclose(f);
  EXPECT_EQ(std::string(copy->bouncemsg, static_cast<size_t>(copy->copylen)), "one\r\ntwo\n");
}

TEST(MessageText, ReadErrorIsReported) {
  TempDir dir;
  struct Case {
    const char *name;
    FILE *in;
    int error;
    std::string wire;  // what was sent before the failure
  } cases[] = {
      {"a directory", fopen(dir.path.c_str(), "rb"), EISDIR, ""},
      {"failing after a line", failingfile(".one\n", EIO), EIO, "..one\r\n"},
  };
  for (Case &c : cases) {
    ASSERT_NE(c.in, nullptr) << c.name;
    for (bool data : {true, false}) {
      rewind(c.in);  // clears the error for the second reading
      auto copy = std::make_unique<MessageCopy>();
      StreamOnPair sp;
      errno = 0;
      EXPECT_EQ(sendtext(c.in, data ? sp.s : nullptr, "\r\n", *copy).end, TextRead::kUnreadable) << c.name;
      EXPECT_EQ(errno, c.error) << c.name;
      EXPECT_EQ(sp.received(), data ? c.wire : "") << c.name;
      if (c.error == EISDIR) {
        EXPECT_EQ(copy->copylen, 0);
      }
    }
    fclose(c.in);
  }
}

TEST(Notice, LayoutOfTheWorkedExample) {
  setenv("FAKE_TIME", "794584989", 1);
  auto run = std::make_unique<::Run>();
  strcpy(run->host_name, "alpha");
  strcpy(run->whofrom, "joe");
  setrecipients(*run, {{"bob", 1, "250 ok"}, {"eve", 0, "550 no such user"}});
  std::string note = noticetext(noticeof(*run));
  EXPECT_EQ(note,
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
  EXPECT_EQ(note.size(), 232u);
  unsetenv("FAKE_TIME");
}

TEST(Notice, CountIsTheBytesAfterTheBatchLine) {
  struct Case {
    std::string input;
    bool data;  // data phase or copy-only reading
    int refused;
  } cases[] = {
      {"one\ntwo\r\nthree", true, 1},
      {"lf\nonly\n", false, 3},
      {"", false, 300},  // more than fit 16000 bytes: all are listed
      {std::string(20000, 'z') + "\n", true, 2},
  };
  for (const Case &c : cases) {
    auto run = std::make_unique<::Run>();
    strcpy(run->host_name, "host.example");
    strcpy(run->whofrom, "sender@example");
    TempDir dir;
    strcpy(run->bagdir, dir.path.c_str());
    for (int i = 0; i < c.refused && run->whoto.size() < kMaxRecipients; ++i) {
      recipient &r = run->whoto.emplace_back();
      char text[kTextSize];
      snprintf(text, sizeof text, "%0250d", i);
      r.address = text;
      snprintf(text, sizeof text, "550 %0251d", i);
      r.reason = text;
    }
    StreamOnPair sp;
    std::string copy = runtext(c.input, c.data ? sp.s : nullptr, c.data ? "\r\n" : "\n", run->copy);
    EXPECT_EQ(storenotice(noticeof(*run), run->bagdir), 0);
    std::string file = onlyfile(dir.path);
    size_t lf = file.find('\n');
    ASSERT_NE(lf, std::string::npos);
    std::string batch = file.substr(0, lf + 1);
    EXPECT_EQ(batch, "#! rmail " + std::to_string(file.size() - batch.size()) + " sender@example\n");
    EXPECT_EQ(file.substr(file.size() - copy.size()), copy);
    std::string note = noticetext(noticeof(*run));
    EXPECT_EQ(file.substr(batch.size(), note.size()), note);
  }
}

TEST(Notice, FailureToStoreIsReportedWithItsReason) {
  TempDir dir;
  struct Case {
    std::string bagdir;
    rlim_t sizelimit;  // RLIM_INFINITY: as it is; else below the notice, above the message
    std::string message;
  } cases[] = {
      {"/nonexistent/parent/bags", RLIM_INFINITY,
       std::string("Can not create file in /nonexistent/parent/bags! ") + strerror(ENOENT) + "\n"},
      {dir.path, 150, "Can not write file in " + dir.path + "! " + strerror(EFBIG) + "\n"},
  };
  for (const Case &c : cases) {
    auto run = std::make_unique<::Run>();
    strcpy(run->bagdir, c.bagdir.c_str());
    strcpy(run->whofrom, "joe");
    setrecipients(*run, {{"eve", 0, "550 no"}});
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    rlimit small = old;
    if (c.sizelimit != RLIM_INFINITY)
      small.rlim_cur = c.sizelimit;
    auto oldhandler = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureStderr();
    int r = storenotice(noticeof(*run), run->bagdir);
    std::string err = GetCapturedStderr();
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldhandler);
    EXPECT_EQ(r, 0);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(listdir(dir.path), std::vector<std::string>{}) << "no partial notice: " << c.bagdir;
  }
}

TEST(MessageText, TheCopyLosesTheBccFieldsTheTextLoses) {
  // The header is read for the copy as for the text: a field ends at a LF
  // or a CR alone, continues on a folded line, and may be longer than a
  // block of input; a NUL cuts the copy's line but not the field.
  const std::string longbcc = "Bcc: " + std::string(70000, 'x') + "\n";
  struct Case {
    std::string input;
    std::string copy;
  } cases[] = {
      {"Bcc: a,\n b\nSubject: s\nresent-bcc: c\n\tfolded\n\nBcc: in the body\n",
       "Subject: s\r\n\r\nBcc: in the body\r\n"},
      {"To: t\rBcc: x\rSubject: s\n\nb\n", "To: t\rSubject: s\r\n\r\nb\r\n"},
      {longbcc + "Subject: s\n\nb\n", "Subject: s\r\n\r\nb\r\n"},
      {std::string("Bcc: a\0b\nSubject: s\n\n", 21), "Subject: s\r\n\r\n"},
      {"stray\n Bcc: folded into a stray line\nBcc: x\n\n", "stray\r\n Bcc: folded into a stray line\r\n\r\n"},
      {"Bcc: only", ""},
  };
  for (bool removebcc : {true, false}) {
    HeaderRules rules;
    rules.removebcc = removebcc;
    for (const Case &c : cases) {
      auto copy = std::make_unique<MessageCopy>();
      FILE *f = openinput(c.input);
      ASSERT_EQ(sendtext(f, nullptr, "\r\n", *copy, &rules).end, TextRead::kWhole);
      fclose(f);
      std::string kept = removebcc ? c.copy : runtext(c.input, nullptr, "\r\n");
      EXPECT_EQ(std::string(copy->bouncemsg, static_cast<size_t>(copy->copylen)), kept) << c.input.substr(0, 40);
      // The same on the wire's way.
      copy = std::make_unique<MessageCopy>();
      f = openinput(c.input);
      Chunk chunk(1024);
      ASSERT_EQ(rendertext(f, &chunk, *copy, &rules).end, TextRead::kWhole);
      fclose(f);
      EXPECT_EQ(std::string(copy->bouncemsg, static_cast<size_t>(copy->copylen)), kept) << c.input.substr(0, 40);
    }
  }
}
