// A queue file read back is the file as written, or it is refused: one cut
// short or grown from outside never passes for a whole one.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "queuefile.h"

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

}  // namespace
