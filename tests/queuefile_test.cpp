// A queue file read back is the file as written, or it is refused: one cut
// short or grown from outside never passes for a whole one. The fields'
// table: each goes through the writer and back, a field of a later version
// goes back as it came, and the hand-over to the spool's helper.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "queuefile.h"
#include "testutil.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put(const std::string &path, const std::string &text) { std::ofstream(path, std::ios::binary) << text; }

class QueueFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/queuefile-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir).c_str()); }

  // A message written as the queue writes one; the file's text.
  std::string written(const std::string &text) {
    QueuedMessage m;
    m.id = "1.2.aa";
    m.created = 1700000000;
    m.account = "default";
    m.sender = "joe@alpha";
    m.recipients = {"- bob@example.org"};
    UniqueFd in(open((dir + "/in").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    EXPECT_EQ(writeall(in.get(), text.data(), text.size()), 0);
    EXPECT_EQ(writequeued(dir + "/q", m, in.get(), 0), 0);
    EXPECT_EQ(m.length, static_cast<long long>(text.size()));
    return slurp(dir + "/q/1.2.aa");
  }

  int read(const std::string &file, QueuedMessage *m, std::string *why) {
    put(dir + "/f", file);
    UniqueFd fd;
    return readqueued(dir + "/f", m, &fd, why);
  }

  std::string dir;
};

TEST_F(QueueFile, TheLengthIsWrittenAndReadBack) {
  const std::string text = "Subject: hi\n\nHello.\n\n";
  std::string file = written(text);
  ASSERT_EQ(file.compare(0, 55, "send-queue 2\nText-Length: 00000000000000000021\nCreated:"), 0) << file;
  QueuedMessage m;
  std::string why;
  ASSERT_EQ(read(file, &m, &why), 0) << why;
  EXPECT_EQ(m.length, 21);
  EXPECT_EQ(file.substr(static_cast<size_t>(m.textat)), text);
}

// The file is on disk with its name: its text and the queue's directory
// flushed; a directory that cannot be is said.
TEST_F(QueueFile, TheFileAndItsDirectoryAreFlushed) {
  SyncWatch watch;
  written("x\n");
  EXPECT_TRUE(watch.flushed(dir + "/q/1.2.aa"));
  EXPECT_TRUE(watch.flushed(dir + "/q"));
  QueuedMessage m;
  m.id = "1.2.bb";
  m.recipients = {"- bob@example.org"};
  UniqueFd in(open((dir + "/in").c_str(), O_RDONLY));
  watch.faildirs = true;
  errno = 0;
  EXPECT_EQ(writequeued(dir + "/q", m, in.get(), 0), -1);
  EXPECT_EQ(errno, EIO);
}

// Every cut, inside the header or the text, and every byte added behind.
TEST_F(QueueFile, ACutOrGrownFileIsRefused) {
  const std::string text = "Subject: hi\n\nHello.\n";
  std::string file = written(text);
  size_t textat = file.size() - text.size();
  for (size_t cut = 0; cut < file.size(); ++cut) {
    SCOPED_TRACE(cut);
    QueuedMessage m;
    std::string why;
    EXPECT_EQ(read(file.substr(0, cut), &m, &why), -1);
    EXPECT_EQ(errno, EINVAL);
    if (cut >= textat)
      EXPECT_EQ(why, "its text is " + std::to_string(cut - textat) + " bytes, not the 20 its Text-Length says: "
                     "cut short or grown");
    else
      EXPECT_EQ(why, "not a queue file, or one with a line that does not belong");
  }
  for (const std::string &more : {std::string("\n"), std::string("x"), std::string(4096, 'y')}) {
    QueuedMessage m;
    std::string why;
    EXPECT_EQ(read(file + more, &m, &why), -1);
    EXPECT_EQ(why, "its text is " + std::to_string(20 + more.size()) +
                       " bytes, not the 20 its Text-Length says: cut short or grown");
  }
}

// A header whose length line is missing, doubled or not of its width.
TEST_F(QueueFile, TheLengthLineItself) {
  std::string file = written("x\n");
  const std::string line = "Text-Length: 00000000000000000002\n";
  size_t at = file.find(line);
  ASSERT_NE(at, std::string::npos);
  struct {
    const char *name;
    std::string file, why;
  } cases[] = {
      {"missing", file.substr(0, at) + file.substr(at + line.size()), "its header gives no Text-Length"},
      {"twice", file.substr(0, at) + line + file.substr(at), "not a queue file, or one with a line that does not belong"},
      {"narrow", file.substr(0, at) + "Text-Length: 2\n" + file.substr(at + line.size()),
       "not a queue file, or one with a line that does not belong"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QueuedMessage m;
    std::string why;
    EXPECT_EQ(read(c.file, &m, &why), -1);
    EXPECT_EQ(why, c.why);
  }
}

// A file of the first version, which knew no length, is read as it is.
TEST_F(QueueFile, AnOldFileIsReadAsItIs) {
  QueuedMessage m;
  std::string why;
  ASSERT_EQ(read("send-queue 1\nCreated: 5\nNext-Try: 0\nTries: 0\nAccount: a\nRecipient: - b@c\n\nHi\n", &m, &why), 0)
      << why;
  EXPECT_EQ(m.length, -1);
  EXPECT_EQ(m.created, 5);
  EXPECT_EQ(m.recipients, std::vector<std::string>{"- b@c"});
}

// A message with every field of the table set, none to its default: each
// text its name, each number its row's, each flag turned, two entries a list.
QueuedMessage everyfield(long long uid) {
  QueuedMessage m;
  m.id = "1.2.aa";
  long long row = 0;
  for (const QueueField &f : QueueField::kFields) {
    ++row;
    const FieldMember &p = f.member;
    if (f.kind == QueueField::kTime || (f.kind == QueueField::kUid && uid >= 0))
      m.*p.number = 1700000000 + row;
    else if (f.kind == QueueField::kCount)
      m.*p.count = static_cast<int>(row);
    else if (f.kind == QueueField::kText)
      m.*p.text = std::string(f.name) + " value";
    else if (f.kind == QueueField::kFlag)
      m.*p.flag = !(m.*p.flag);
    else if (p.list != nullptr)
      m.*p.list = {std::string("- one@") + f.name, std::string("two ") + f.name + "@example.org 250 ok"};
  }
  m.uid = uid;
  return m;
}

// Whether a and b hold the same in field f.
bool same(const QueueField &f, const QueuedMessage &a, const QueuedMessage &b) {
  const FieldMember &p = f.member;
  return p.number != nullptr ? a.*p.number == b.*p.number
         : p.count != nullptr ? a.*p.count == b.*p.count
         : p.text != nullptr  ? a.*p.text == b.*p.text
         : p.flag != nullptr  ? a.*p.flag == b.*p.flag
                              : a.*p.list == b.*p.list;
}

// Every field of the table, in the user's queue and in the spool, and
// empty ones the spool leaves out: what is read is what was written.
TEST_F(QueueFile, EveryFieldGoesThroughTheWriterAndBack) {
  QueuedMessage sparse = everyfield(1000);
  sparse.reason = sparse.config = sparse.fullname = "";
  sparse.sendergiven = false;
  sparse.sender = "";
  struct {
    const char *name;
    QueuedMessage m;
  } cases[] = {{"the user's queue", everyfield(-1)}, {"the spool", everyfield(1000)}, {"the spool, sparse", sparse}};
  for (auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + dir + "/q").c_str());
    UniqueFd in(open((dir + "/in").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
    ASSERT_EQ(writeall(in.get(), "Hi\n", 3), 0);
    ASSERT_EQ(writequeued(dir + "/q", c.m, in.get(), 0), 0);
    QueuedMessage back;
    UniqueFd fd;
    std::string why;
    ASSERT_EQ(readqueued(dir + "/q/1.2.aa", &back, &fd, &why), 0) << why;
    for (const QueueField &f : QueueField::kFields)
      EXPECT_TRUE(same(f, c.m, back)) << f.name;
    EXPECT_EQ(back.sendergiven, c.m.sendergiven);
    EXPECT_EQ(back.unknown, std::vector<std::string>{});
  }
}

// The file as the user's queue has always written it, to the byte.
TEST_F(QueueFile, TheUsersQueueFileToTheByte) {
  QueuedMessage m = everyfield(-1);
  UniqueFd in(open((dir + "/in").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600));
  ASSERT_EQ(writeall(in.get(), "Hi\n", 3), 0);
  ASSERT_EQ(writequeued(dir + "/q", m, in.get(), 0), 0);
  EXPECT_EQ(slurp(dir + "/q/1.2.aa"),
            "send-queue 2\nText-Length: 00000000000000000003\nCreated: 1700000002\nNext-Try: 1700000003\n"
            "Tries: 4\nLast-Reason: Last-Reason value\nConfig: Config value\nAccount: Account value\n"
            "Sender: Sender value\nFull-Name: Full-Name value\nEnvid: Envid value\nRet: Ret value\n"
            "Body: Body value\nReceived: Received value\nFrom-Field: From-Field value\nReplace-From: yes\n"
            "Date-Field: Date-Field value\nMessage-ID-Field: Message-ID-Field value\nRemove-Bcc: no\n"
            "Recipient: - one@Recipient\nRecipient: two Recipient@example.org 250 ok\nDone: - one@Done\n"
            "Done: two Done@example.org 250 ok\n\nHi\n");
}

// What the reader makes of a header it does not wholly know: a field of a
// later version is kept, a later version that says it is not to be read
// so, or a line of no field, sets the file aside.
TEST_F(QueueFile, AHeaderItDoesNotWhollyKnow) {
  std::string file = written("x\n");
  size_t end = file.find("\n\n") + 1, first = file.find('\n') + 1;
  const std::string notqueue = "not a queue file, or one with a line that does not belong";
  struct {
    const char *name;
    std::string file, why;
    std::vector<std::string> unknown;
  } cases[] = {
      {"a later field", file.substr(0, end) + "Require-TLS: yes\n" + file.substr(end), "", {"Require-TLS: yes"}},
      {"later fields anywhere", file.substr(0, first) + "X-1: a\n" + file.substr(first, end - first) +
                                    "X-2: \n" + file.substr(end), "", {"X-1: a", "X-2: "}},
      {"a later version", "send-queue 3" + file.substr(first - 1), notqueue, {}},
      {"no version", file.substr(first), notqueue, {}},
      {"no end of the header", file.substr(0, end), notqueue, {}},
      {"no name", file.substr(0, end) + ": yes\n" + file.substr(end), notqueue, {}},
      {"no field's name", file.substr(0, end) + "Require TLS: yes\n" + file.substr(end), notqueue, {}},
      {"no value's space", file.substr(0, end) + "Require-TLS:yes\n" + file.substr(end), notqueue, {}},
      {"a known field, of the wrong kind", file.substr(0, end) + "Tries: 1x\n" + file.substr(end), notqueue, {}},
      {"a flag neither yes nor no", file.substr(0, end) + "Remove-Bcc: y\n" + file.substr(end), notqueue, {}},
      {"a second Uid", file.substr(0, end) + "Uid: 1\nUid: 2\n" + file.substr(end), notqueue, {}},
      {"a recipient without an address", file.substr(0, end) + "Recipient: -\n" + file.substr(end), notqueue, {}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    QueuedMessage m;
    std::string why;
    EXPECT_EQ(read(c.file, &m, &why), c.why.empty() ? 0 : -1);
    EXPECT_EQ(why, c.why);
    EXPECT_EQ(m.unknown, c.unknown);
  }
}

// A rewrite, such as a try's record, writes a later version's lines back
// as they came, behind the fields it knows.
TEST_F(QueueFile, ALaterFieldIsWrittenBack) {
  std::string file = written("x\n");
  size_t end = file.find("\n\n") + 1;
  put(dir + "/f", file.substr(0, end) + "Require-TLS: yes\nX-Other: a: b\n" + file.substr(end));
  QueuedMessage m;
  UniqueFd fd;
  ASSERT_EQ(readqueued(dir + "/f", &m, &fd), 0);
  m.tries = 2;
  ASSERT_EQ(writequeued(dir + "/q", m, fd.get(), m.textat), 0);
  std::string again = slurp(dir + "/q/f");
  EXPECT_EQ(again, file.substr(0, end).replace(file.find("Tries: 0"), 8, "Tries: 2") +
                       "Require-TLS: yes\nX-Other: a: b\n\nx\n");
}

// The schedule of tries: 1, 5, 15 and 30 minutes after the first four,
// then hourly, never past the message's lifetime.
TEST(RetryTime, TheSchedule) {
  const long long created = 1000000, day = 86400;
  struct {
    int tries;
    long long now, lifetime, next;
  } cases[] = {
      {1, created, 5 * day, created + 60},
      {2, created + 60, 5 * day, created + 360},
      {3, created + 360, 5 * day, created + 1260},
      {4, created + 1260, 5 * day, created + 3060},
      {5, created + 3060, 5 * day, created + 6660},
      {50, created + 2 * day, 5 * day, created + 2 * day + 3600},
      {0, created, 5 * day, created + 3600},  // a notice queued untried
      {5, created + 5 * day - 600, 5 * day, created + 5 * day},  // its expiry comes first
      {1, created, 30, created + 30},
      {9, created + 10 * day, 5 * day, created + 5 * day},  // expired already: now
  };
  for (const auto &c : cases)
    EXPECT_EQ(retrytime(created, c.tries, c.now, c.lifetime), c.next) << c.tries << " at " << c.now;
}

// The hand-over to the spool's helper: what a caller gives, in its order,
// and root's alone from root, the header completion whole or not at all.
TEST(QueuedEnvelope, WhatGoesToTheHelper) {
  QueuedMessage bare;
  bare.sendergiven = false;
  bare.recipients = {"- bob@example.org"};
  QueuedMessage given = bare;
  given.sendergiven = true;
  given.sender = "joe@alpha";
  given.account = "work";
  given.envid = "E1";
  given.body = "8BITMIME";
  given.fullname = "Joe";
  given.reason = "later";
  given.tries = 3;
  given.done = {"ann@example.net 250 ok"};
  QueuedMessage completed = given;
  completed.received = "Received: by alpha";
  completed.msgid = "Message-ID: <1@alpha>";
  struct {
    const char *name;
    const QueuedMessage &m;
    bool root;
    std::string text;
  } cases[] = {
      {"nothing but a recipient", bare, true, "Recipient: - bob@example.org\n\n"},
      {"a user's", completed, false,
       "Account: work\nEnvid: E1\nBody: 8BITMIME\nFull-Name: Joe\nRecipient: - bob@example.org\n\n"},
      {"root's, not completed", given, true,
       "Sender: joe@alpha\nAccount: work\nEnvid: E1\nBody: 8BITMIME\nFull-Name: Joe\n"
       "Recipient: - bob@example.org\n\n"},
      {"root's, completed", completed, true,
       "Sender: joe@alpha\nAccount: work\nEnvid: E1\nBody: 8BITMIME\nFull-Name: Joe\nReceived: Received: by alpha\n"
       "From-Field: \nReplace-From: no\nDate-Field: \nMessage-ID-Field: Message-ID: <1@alpha>\nRemove-Bcc: yes\n"
       "Recipient: - bob@example.org\n\n"},
  };
  for (const auto &c : cases)
    EXPECT_EQ(queuedenvelope(c.m, c.root), c.text) << c.name;
}

}  // namespace
