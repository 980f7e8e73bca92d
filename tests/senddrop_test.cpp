// The spool's helper against what a hostile caller can hand it: every
// refusal leaves the spool as it was, and a drop is the file and no more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <regex>
#include <set>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "files.h"
#include "queuefile.h"
#include "senddrop.h"
#include "testutil.h"

namespace {

std::string slurp(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void put(const std::string &path, const std::string &text, mode_t mode) {
  std::ofstream(path, std::ios::binary) << text;
  chmod(path.c_str(), mode);
}

std::string fdtext(int fd) {
  std::string s;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(fd, buf, sizeof buf, at)) > 0; at += n)
    s.append(buf, static_cast<size_t>(n));
  return s;
}

int memfile(const std::string &text) {
  int fd = memfd_create("senddrop", 0);
  if (fd >= 0 && writeall(fd, text.data(), text.size()) == 0)
    lseek(fd, 0, SEEK_SET);
  return fd;
}

struct Outcome {
  int status;
  std::string out, err;
};

constexpr char kId[] = "1700000000.42.0123456789ab";
const std::string kEnvelope = "Recipient: - joe@example.org\n\n";

class Drop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0)
      GTEST_SKIP() << "the spool's checks want root's files: run as root";
    char tmpl[] = "/tmp/senddrop-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir = tmpl;
    paths = {dir + "/spool", dir + "/limit", kId};
    ASSERT_EQ(mkdir(paths.spool.c_str(), 0700), 0);
    ASSERT_EQ(chmod(paths.spool.c_str(), 01775), 0);
    ASSERT_EQ(chown(paths.spool.c_str(), 0, getegid()), 0);
  }
  void TearDown() override {
    if (!dir.empty())
      std::system(("rm -rf " + dir).c_str());
  }

  Outcome run(const std::string &input) {
    UniqueFd in(memfile(input));
    return runfd(in.get());
  }
  Outcome runfd(int in, int outfd = -1) {
    UniqueFd out(memfd_create("out", 0)), err(memfd_create("err", 0));
    int status = senddrop(in, outfd >= 0 ? outfd : out.get(), err.get(), paths);
    return {status, fdtext(out.get()), fdtext(err.get())};
  }
  // The same as the user uid, in a child of its own.
  Outcome runas(uid_t uid, const std::string &input) {
    int ends[2];
    if (pipe(ends) != 0)
      return {-1, "", "no pipe"};
    pid_t pid = fork();
    if (pid == 0) {
      close(ends[0]);
      Outcome o = setresuid(uid, uid, uid) == 0 ? run(input) : Outcome{-1, "", "no setresuid"};
      std::string said = std::to_string(o.status) + '\0' + o.out + '\0' + o.err;
      writeall(ends[1], said.data(), said.size());
      _exit(0);
    }
    close(ends[1]);
    std::string said;
    UniqueFd from(ends[0]);
    readupto(from.get(), 1 << 16, &said);
    waitpid(pid, nullptr, 0);
    size_t a = said.find('\0'), b = said.find('\0', a + 1);
    if (b == std::string::npos)
      return {-1, "", "no outcome: " + said};
    return {std::stoi(said.substr(0, a)), said.substr(a + 1, b - a - 1), said.substr(b + 1)};
  }
  // The spool's names, dot files included.
  std::vector<std::string> names() {
    std::vector<std::string> list;
    if (DIR *d = opendir(paths.spool.c_str())) {
      while (const dirent *e = readdir(d))
        if (std::string(e->d_name) != "." && std::string(e->d_name) != "..")
          list.push_back(e->d_name);
      closedir(d);
    }
    std::sort(list.begin(), list.end());
    return list;
  }
  std::string stored() { return slurp(paths.spool + "/" + kId); }

  std::string dir;
  DropPaths paths;
};

// The header's start for a text of length bytes.
std::string versionlines(size_t length) {
  char digits[32];
  snprintf(digits, sizeof digits, "%020zu", length);
  return std::string("send-queue 2\nText-Length: ") + digits + "\n";
}

// The file with its Created line, from the helper's clock, as "Created: T".
std::string normalised(const std::string &file, long long before, long long after) {
  std::smatch m;
  static const std::regex created("\nCreated: ([0-9]+)\n");
  if (!std::regex_search(file, m, created))
    return "no Created line: " + file;
  long long t = std::stoll(m[1]);
  if (t < before || t > after)
    return "Created out of the run's time: " + file;
  return m.prefix().str() + "\nCreated: T\n" + m.suffix().str();
}

TEST_F(Drop, StoresTheWholeEnvelopeInTheCallersName) {
  const std::string message = "Subject: hello\r\n\r\nbody\r\n.\r\n\0binary\n";
  std::string input =
      "Sender: jane@example.org\nAccount: work\nEnvid: QQ314159\nRet: HDRS\nBody: 8BITMIME\nFull-Name: Jane Doe\n"
      "Received: from alpha by beta\nFrom-Field: Jane <jane@example.org>\nReplace-From: yes\n"
      "Date-Field: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID-Field: <1@alpha>\nRemove-Bcc: no\n"
      "Recipient: SUCCESS,FAILURE joe@example.org\nRecipient: - ann@example.net\n\n" + message;
  long long before = time(nullptr);
  mode_t mask = umask(0777);  // the caller's, which has no say
  Outcome o = run(input);
  umask(mask);
  long long after = time(nullptr);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, std::string(kId) + "\n");
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(names(), std::vector<std::string>{kId});
  EXPECT_EQ(normalised(stored(), before, after),
            versionlines(message.size()) + "Created: T\nNext-Try: 0\nTries: 0\nUid: " + std::to_string(getuid()) +
                "\nAccount: work\nSender: jane@example.org\nFull-Name: Jane Doe\nEnvid: QQ314159\nRet: HDRS\n"
                "Body: 8BITMIME\nReceived: from alpha by beta\nFrom-Field: Jane <jane@example.org>\n"
                "Replace-From: yes\nDate-Field: Mon, 1 Jan 2024 00:00:00 +0000\nMessage-ID-Field: <1@alpha>\n"
                "Remove-Bcc: no\nRecipient: SUCCESS,FAILURE joe@example.org\nRecipient: - ann@example.net\n\n" +
                message);
  struct stat st;
  ASSERT_EQ(stat((paths.spool + "/" + kId).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, getuid());
  EXPECT_EQ(st.st_gid, getegid());
}

// The sender not given, given empty (the null sender), given: the file
// says which, and the reader takes it back as it was.
TEST_F(Drop, SenderNotGivenIsNotTheNullSender) {
  struct {
    const char *line, *stored;
    bool given;
  } cases[] = {{"", "", false}, {"Sender: \n", "Sender: \n", true}, {"Sender: a@b\n", "Sender: a@b\n", true}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.line);
    std::system(("rm -f " + paths.spool + "/*").c_str());
    Outcome o = run(std::string(c.line) + kEnvelope + "x\n");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(normalised(stored(), 0, time(nullptr)),
              versionlines(2) + "Created: T\nNext-Try: 0\nTries: 0\nUid: " + std::to_string(getuid()) + "\nAccount: \n" +
                  c.stored +
                  "Envid: \nRet: \nBody: \nReceived: \nFrom-Field: \nReplace-From: no\nDate-Field: \n"
                  "Message-ID-Field: \nRemove-Bcc: yes\nRecipient: - joe@example.org\n\nx\n");
    QueuedMessage m;
    UniqueFd fd;
    ASSERT_EQ(readqueued(paths.spool + "/" + kId, &m, &fd), 0);
    EXPECT_EQ(m.sendergiven, c.given);
    EXPECT_EQ(m.uid, static_cast<long long>(getuid()));
    EXPECT_EQ(m.recipients, std::vector<std::string>{"- joe@example.org"});
  }
}

TEST_F(Drop, AFreshIdIsSecondsPidAndTwelveHexDigits) {
  paths.id.clear();
  Outcome o = run(kEnvelope);
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(std::regex_match(o.out, std::regex("[0-9]+\\." + std::to_string(getpid()) + "\\.[0-9a-f]{12}\n")))
      << o.out;
  EXPECT_EQ(names(), std::vector<std::string>{o.out.substr(0, o.out.size() - 1)});
}

// What the caller may not say, or may not say so: 65, one line, nothing stored.
TEST_F(Drop, RefusedEnvelopes) {
  std::string many;
  for (int i = 0; i <= 10000; ++i)
    many += "Recipient: - r" + std::to_string(i) + "@example.org\n";
  std::string wide;  // under 10000 recipients, over 4 MiB
  for (int i = 0; i < 9000; ++i)
    wide += "Recipient: - " + std::string(480, 'r') + std::to_string(i) + "@example.org\n";
  const std::string r = "Recipient: - joe@example.org\n";
  struct {
    const char *name;
    std::string input, err;
  } cases[] = {
      {"Uid", "Uid: 0\n" + r + "\n", "line 1 names a field senddrop does not take"},
      {"Config", r + "Config: /home/eve/evil.conf\n\n", "line 2 names a field senddrop does not take"},
      {"Created", "Created: 0\n" + r + "\n", "line 1 names a field senddrop does not take"},
      {"Next-Try", "Next-Try: 0\n" + r + "\n", "line 1 names a field senddrop does not take"},
      {"Tries", "Tries: 0\n" + r + "\n", "line 1 names a field senddrop does not take"},
      {"Done", r + "Done: joe@example.org 250 ok\n\n", "line 2 names a field senddrop does not take"},
      {"Last-Reason", "Last-Reason: x\n" + r + "\n", "line 1 names a field senddrop does not take"},
      {"unknown", "X-Other: 1\n" + r + "\n", "line 1 names a field senddrop does not take"},
      {"case", "sender: a@b\n" + r + "\n", "line 1 names a field senddrop does not take"},
      {"header version", "send-queue 1\n" + r + "\n", "line 1 is no \"Name: value\" line"},
      {"no space", "Sender:a@b\n" + r + "\n", "line 1 is no \"Name: value\" line"},
      {"no name", ": a@b\n" + r + "\n", "line 1 is no \"Name: value\" line"},
      {"two senders", "Sender: a@b\nSender: \n" + r + "\n", "line 2 gives Sender a second time"},
      {"two accounts", "Account: a\n" + r + "Account: b\n\n", "line 3 gives Account a second time"},
      {"two Remove-Bcc", "Remove-Bcc: no\nRemove-Bcc: yes\n" + r + "\n", "line 2 gives Remove-Bcc a second time"},
      {"CR in a value", "Sender: a@b\r\n" + r + "\n", "line 1 holds a CR or a NUL"},
      {"NUL in a value", std::string("Sender: a\0@b\n", 13) + r + "\n", "line 1 holds a CR or a NUL"},
      {"NUL in a name", std::string("Uid\0: 0\n", 8) + r + "\n", "line 1 holds a CR or a NUL"},
      {"CR in a name", "Sen\rder: a@b\n" + r + "\n", "line 1 holds a CR or a NUL"},
      {"LF in a value", "Sender: a\nUid: 0\n" + r + "\n", "line 2 names a field senddrop does not take"},
      {"CR in a recipient", "Recipient: - joe@example.org\rUid: 0\n\n", "line 1 holds a CR or a NUL"},
      {"long value", "Full-Name: " + std::string(4097, 'x') + "\n" + r + "\n", "line 1: the value is over 4096 bytes"},
      {"long recipient", "Recipient: - " + std::string(4095, 'x') + "\n\n", "line 1: the value is over 4096 bytes"},
      {"yes or no", "Replace-From: maybe\n" + r + "\n", "line 1: Replace-From is yes or no"},
      {"recipient without NOTIFY", "Recipient: joe@example.org\n\n",
       "line 1: a recipient is NOTIFY, a space and an address"},
      {"recipient empty NOTIFY", "Recipient:  joe@example.org\n\n",
       "line 1: a recipient is NOTIFY, a space and an address"},
      {"recipient no address", "Recipient: - \n\n", "line 1: a recipient is NOTIFY, a space and an address"},
      {"too many recipients", many + "\n", "over 10000 recipients"},
      {"no recipients", "Sender: a@b\n\nmessage\n", "no recipients"},
      {"nothing at all", "\n", "no recipients"},
      {"empty input", "", "the envelope has no end (an empty line)"},
      {"no empty line", r + "Subject: x\n", "the envelope has no end (an empty line)"},
      {"envelope over 4 MiB", wide + "\n", "the envelope is over 4194304 bytes"},
      {"one endless line", std::string(5 << 20, 'x'), "the envelope is over 4194304 bytes"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = run(c.input);
    EXPECT_EQ(o.status, 65);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "senddrop: refused: " + c.err + "\n");
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

// Every field of the queue file's table, from root and from a user: the
// helper takes a caller's envelope, the sender and the header completion
// from root alone, and none of what the spool or a delivery sets.
TEST_F(Drop, TheFieldsACallerMayGive) {
  const std::set<std::string> callers = {"Account", "Envid", "Ret", "Body", "Full-Name", "Recipient"};
  const std::set<std::string> roots = {"Sender",     "Received",         "From-Field", "Replace-From",
                                       "Date-Field", "Message-ID-Field", "Remove-Bcc"};
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);  // for the user's run
  for (const QueueField &f : QueueField::kFields) {
    std::string name = f.name;
    std::string value = f.kind == QueueField::kFlag         ? "no"
                        : f.kind == QueueField::kRecipients ? "- ann@example.net"
                                                            : "1";
    std::string input = name + ": " + value + "\n" + kEnvelope + "x\n";
    for (uid_t uid : {0u, 65534u}) {
      SCOPED_TRACE(name + (uid == 0 ? " from root" : " from a user"));
      std::string err = callers.count(name) > 0 || (uid == 0 && roots.count(name) > 0) ? ""
                        : roots.count(name) > 0 ? "senddrop: refused: line 1: " + name +
                                                      " is root's to give, and the account's to make\n"
                                                : "senddrop: refused: line 1 names a field senddrop does not take\n";
      Outcome o = uid == 0 ? run(input) : runas(uid, input);
      EXPECT_EQ(o.status, err.empty() ? 0 : 65);
      EXPECT_EQ(o.err, err);
      EXPECT_EQ(names(), err.empty() ? std::vector<std::string>{kId} : std::vector<std::string>{});
      std::system(("rm -f " + paths.spool + "/*").c_str());
    }
  }
}

// The bounds themselves are allowed.
TEST_F(Drop, TakesValuesAndRecipientsUpToTheBounds) {
  std::string many;
  for (int i = 0; i < 10000; ++i)
    many += "Recipient: - r" + std::to_string(i) + "@example.org\n";
  Outcome o = run("Full-Name: " + std::string(4096, 'x') + "\n" + many + "\nbody\n");
  ASSERT_EQ(o.status, 0) << o.err;
  QueuedMessage m;
  UniqueFd fd;
  ASSERT_EQ(readqueued(paths.spool + "/" + kId, &m, &fd), 0);
  EXPECT_EQ(m.fullname, std::string(4096, 'x'));
  EXPECT_EQ(m.recipients.size(), 10000u);
}

TEST_F(Drop, TheLimitCountsTheWholeFile) {
  std::string input = kEnvelope + "body\n";
  ASSERT_EQ(run(input).status, 0);
  size_t size = stored().size();
  std::system(("rm -f " + paths.spool + "/*").c_str());
  for (size_t limit : {size, size - 1}) {
    SCOPED_TRACE(limit);
    put(paths.limit, std::to_string(limit) + "\n", 0644);
    Outcome o = run(input);
    if (limit == size) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_EQ(names(), std::vector<std::string>{kId});
      std::system(("rm -f " + paths.spool + "/*").c_str());
    } else {
      EXPECT_EQ(o.status, 65);
      EXPECT_EQ(o.err, "senddrop: the message is over the spool's limit of " + std::to_string(limit) + " bytes\n");
      EXPECT_EQ(names(), std::vector<std::string>{});
    }
  }
}

TEST_F(Drop, WithoutALimitFileFiftyMebibytes) {
  std::string big = kEnvelope + std::string(50 << 20, 'x');
  Outcome o = run(big);
  EXPECT_EQ(o.status, 65);
  EXPECT_EQ(o.err, "senddrop: the message is over the spool's limit of 52428800 bytes\n");
  EXPECT_EQ(names(), std::vector<std::string>{});
  big.resize(big.size() - 4096);
  EXPECT_EQ(run(big).status, 0);
}

// A limit file root did not write alone is no limit at all: 78.
TEST_F(Drop, LimitFilesRefused) {
  std::string good = dir + "/good";
  put(good, "100000\n", 0644);
  struct {
    const char *name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"not root's", [&] { put(paths.limit, "100000\n", 0644), (void)!chown(paths.limit.c_str(), 1, 0); },
       "owned by uid 1, not by root"},
      {"group-writable", [&] { put(paths.limit, "100000\n", 0664); }, "others may write to it (mode 0664)"},
      {"world-writable", [&] { put(paths.limit, "100000\n", 0646); }, "others may write to it (mode 0646)"},
      {"a symlink", [&] { (void)!symlink(good.c_str(), paths.limit.c_str()); },
       "a symbolic link, or not a regular file"},
      {"a directory", [&] { mkdir(paths.limit.c_str(), 0755); }, "a symbolic link, or not a regular file"},
      {"a FIFO", [&] { mkfifo(paths.limit.c_str(), 0644); }, "a symbolic link, or not a regular file"},
      {"garbage", [&] { put(paths.limit, "12x\n", 0644); }, "it holds no one decimal number of bytes"},
      {"empty", [&] { put(paths.limit, "", 0644); }, "it holds no one decimal number of bytes"},
      {"negative", [&] { put(paths.limit, "-5\n", 0644); }, "it holds no one decimal number of bytes"},
      {"two numbers", [&] { put(paths.limit, "5\n6\n", 0644); }, "it holds no one decimal number of bytes"},
      {"huge", [&] { put(paths.limit, "99999999999999999999\n", 0644); }, "it holds no one decimal number of bytes"},
      {"a bound without a number", [&] { put(paths.limit, "5\nuser-files\n", 0644); },
       "line 2 is not \"user-files N\" or \"user-bytes N\", once each"},
      {"a bound not a number", [&] { put(paths.limit, "5\nuser-bytes 1k\n", 0644); },
       "line 2 is not \"user-files N\" or \"user-bytes N\", once each"},
      {"a bound twice", [&] { put(paths.limit, "5\nuser-files 1\nuser-files 2\n", 0644); },
       "line 3 is not \"user-files N\" or \"user-bytes N\", once each"},
      {"another word", [&] { put(paths.limit, "5\nfiles 1\n", 0644); },
       "line 2 is not \"user-files N\" or \"user-bytes N\", once each"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + paths.limit).c_str());
    c.make();
    Outcome o = run(kEnvelope);
    EXPECT_EQ(o.status, 78);
    EXPECT_EQ(o.err, "senddrop: " + paths.limit + " cannot set the spool's limit: " + c.why + "\n");
    EXPECT_EQ(names(), std::vector<std::string>{});
  }
}

// Root's per-user bounds: the caller's files, part-files a killed helper
// left included, and no one else's, count; over a bound, 75 and nothing
// stored, the bound named.
TEST_F(Drop, PerUserBounds) {
  paths.id.clear();
  std::string text = kEnvelope + "body\n";
  ASSERT_EQ(run(text).status, 0);
  std::vector<std::string> first = names();
  ASSERT_EQ(first.size(), 1u);
  size_t size = slurp(paths.spool + "/" + first[0]).size();
  std::string part = paths.spool + "/.1.2.aa.new", over = std::to_string(size + size / 2);
  struct {
    const char *name;
    std::string limit;
    std::function<void()> make;
    int status;
    std::string err;
  } cases[] = {
      {"within the files", "100000\nuser-files 2\n", [] {}, 0, ""},
      {"at the files", "100000\nuser-files 1\n", [] {}, 75,
       "senddrop: your files in the spool are at its limit of user-files (1) in " + paths.limit + "\n"},
      {"a part-file counts", "100000\nuser-files 2\n", [&] { put(part, "x", 0640); }, 75,
       "senddrop: your files in the spool are at its limit of user-files (2) in " + paths.limit + "\n"},
      {"another's does not", "100000\nuser-files 2\n", [&] { (void)!chown(part.c_str(), 1, 0); }, 0, ""},
      {"within the bytes", "100000\nuser-bytes " + std::to_string(2 * size) + "\n", [&] { unlink(part.c_str()); },
       0, ""},
      {"over the bytes", "100000\nuser-bytes " + over + "\n", [] {}, 75,
       "senddrop: your files in the spool would be over its limit of user-bytes (" + over + ") in " + paths.limit +
           "\n"},
      {"a part-file's bytes count", "100000\nuser-bytes " + std::to_string(2 * size) + "\n",
       [&] { put(part, "x", 0640); }, 75,
       "senddrop: your files in the spool would be over its limit of user-bytes (" + std::to_string(2 * size) +
           ") in " + paths.limit + "\n"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -f " + paths.spool + "/1*").c_str());
    ASSERT_EQ(run(text).status, 0);  // one of the caller's
    c.make();
    put(paths.limit, c.limit, 0644);
    std::vector<std::string> before = names();
    Outcome o = run(text);
    EXPECT_EQ(o.status, c.status);
    EXPECT_EQ(o.err, c.err);
    EXPECT_EQ(names().size(), before.size() + (c.status == 0 ? 1 : 0));
    unlink(paths.limit.c_str());
  }
}

// A spool others could put names in, or that is not the directory itself: 78.
TEST_F(Drop, SpoolsRefused) {
  std::string real = dir + "/real";
  ASSERT_EQ(rename(paths.spool.c_str(), real.c_str()), 0);
  auto spool = [&](uid_t uid, gid_t gid, mode_t mode) {
    mkdir(paths.spool.c_str(), 0700);
    (void)!chown(paths.spool.c_str(), uid, gid);
    chmod(paths.spool.c_str(), mode);
  };
  gid_t other = getegid() == 1 ? 2 : 1;
  struct {
    const char *name;
    std::function<void()> make;
    std::string why;
  } cases[] = {
      {"a symlink", [&] { (void)!symlink(real.c_str(), paths.spool.c_str()); }, "a symbolic link, or not a directory"},
      {"a file", [&] { put(paths.spool, "", 0644); }, "a symbolic link, or not a directory"},
      {"missing", [] {}, "No such file or directory"},
      {"other owner", [&] { spool(1, getegid(), 01775); }, "owned by uid 1, not by root"},
      {"other group", [&] { spool(0, other, 01775); },
       "its group is gid " + std::to_string(other) + ", not senddrop's gid " + std::to_string(getegid())},
      {"others may write", [&] { spool(0, getegid(), 01777); }, "others may write to it (mode 1777)"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    std::system(("rm -rf " + paths.spool).c_str());
    c.make();
    Outcome o = run(kEnvelope);
    EXPECT_EQ(o.status, 78);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "senddrop: " + paths.spool + " cannot be the spool: " + c.why + "\n");
    std::system(("rm -rf " + paths.spool).c_str());
    mkdir(paths.spool.c_str(), 0700);
    EXPECT_EQ(names(), std::vector<std::string>{});  // nothing through a link either
    rmdir(paths.spool.c_str());
  }
  DIR *d = opendir(real.c_str());
  ASSERT_NE(d, nullptr);
  int entries = 0;
  while (readdir(d) != nullptr)
    ++entries;
  closedir(d);
  EXPECT_EQ(entries, 2);
}

// Names planted where the helper will write: it writes through none of
// them, replaces none, and leaves no file of its own.
TEST_F(Drop, PlantedNamesAreNeverWrittenThrough) {
  std::string outside = dir + "/outside", missing = dir + "/missing";
  std::string tmp = paths.spool + "/." + kId + ".new", final = paths.spool + "/" + kId;
  struct {
    const char *name;
    std::string at, target;
    bool hard;
  } cases[] = {
      {"temporary name, symlink to a file", tmp, outside, false},
      {"temporary name, symlink to nothing", tmp, missing, false},
      {"temporary name, hard link", tmp, outside, true},
      {"final name, symlink to a file", final, outside, false},
      {"final name, symlink to nothing", final, missing, false},
      {"final name, hard link", final, outside, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    put(outside, "precious\n", 0644);
    ASSERT_EQ(c.hard ? link(c.target.c_str(), c.at.c_str()) : symlink(c.target.c_str(), c.at.c_str()), 0);
    Outcome o = run(kEnvelope + "payload\n");
    EXPECT_EQ(o.status, 73);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "senddrop: cannot store the message in " + paths.spool + ": File exists\n");
    EXPECT_EQ(slurp(outside), "precious\n");
    EXPECT_EQ(access(missing.c_str(), F_OK), -1);
    EXPECT_EQ(names(), std::vector<std::string>{c.at.substr(c.at.rfind('/') + 1)});
    struct stat st;
    ASSERT_EQ(lstat(c.at.c_str(), &st), 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), !c.hard);
    unlink(c.at.c_str());
  }
}

// The file is on disk with its name, its text and the spool flushed; a
// spool that cannot be flushed keeps no file, and says so.
TEST_F(Drop, TheFileAndTheSpoolAreFlushed) {
  for (bool faildirs : {false, true}) {
    SCOPED_TRACE(faildirs ? "the spool not flushed" : "flushed");
    SyncWatch watch;
    watch.faildirs = faildirs;
    Outcome o = run(kEnvelope + "x\n");
    EXPECT_EQ(o.status, faildirs ? 75 : 0);
    EXPECT_EQ(o.err, faildirs ? "senddrop: cannot store the message in " + paths.spool + ": Input/output error\n" : "");
    EXPECT_EQ(names(), faildirs ? std::vector<std::string>{} : std::vector<std::string>{kId});
    if (!faildirs) {
      EXPECT_TRUE(watch.flushed(paths.spool + "/" + kId));
      EXPECT_TRUE(watch.flushed(paths.spool));
    }
    std::system(("rm -f " + paths.spool + "/*").c_str());
  }
}

// A caller's standard input that cannot be read, and a standard output the
// id cannot reach: refused, or withdrawn, never left half done.
TEST_F(Drop, BrokenStandardDescriptors) {
  UniqueFd dirin(open(dir.c_str(), O_RDONLY | O_DIRECTORY));
  Outcome o = runfd(dirin.get());
  EXPECT_EQ(o.status, 65);
  EXPECT_EQ(o.err, "senddrop: cannot read the message: Is a directory\n");
  EXPECT_EQ(names(), std::vector<std::string>{});

  UniqueFd in(memfile(kEnvelope + "x\n")), readonly(open("/dev/null", O_RDONLY));
  o = runfd(in.get(), readonly.get());
  EXPECT_EQ(o.status, 75);
  EXPECT_EQ(o.err, "senddrop: cannot hand back the queue id, so the message is withdrawn: Bad file descriptor\n");
  EXPECT_EQ(names(), std::vector<std::string>{});
}

}  // namespace
