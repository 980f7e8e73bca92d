#include "bagfile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "files.h"
#include "run.h"
#include "testutil.h"

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Starts the fake clock again at `start`, even when it was there before.
void setclock(const char *start) {
  unsetenv("FAKE_CLOCK");
  clock();
  setenv("FAKE_CLOCK", start, 1);
}

// Runs the test body in a scratch directory with the clock fixed at
// 07 Mar 95 14:03:09.
struct BagDir : testing::Test {
  TempDir dir;
  std::string oldcwd;
  void SetUp() override {
    char cwd[4096];
    oldcwd = getcwd(cwd, sizeof cwd);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    setenv("FAKE_TIME", "794584989", 1);
  }
  void TearDown() override {
    unsetenv("FAKE_TIME");
    unsetenv("FAKE_CLOCK");
    clock();  // lets the fake clock forget where it counted from
    ASSERT_EQ(chdir(oldcwd.c_str()), 0);
  }
  // Stores an empty bag with the clock at `clock`.
  static bool create(const char *dir, const char *clock) {
    setclock(clock);
    return storebag(dir, "", 0) == 0;
  }
};

}  // namespace

TEST_F(BagDir, NameFromTimeAndClock) {
  struct Case {
    const char *dir;
    const char *clock;
    const char *time;
    const char *path;
  } cases[] = {
      {"one/", "1234", "794584989", "one/5c679dd2.BAG"},
      {"two", "1490", "794584989", "two/5c679dd2.BAG"},
      {"three//", "210", "794584989", "three//5c679dd2.BAG"},  // one trailing slash goes
      {"", "-1", "794584989", ".//5c679cff.BAG"},
      {"four", "466", "1", "four/1d2.BAG"},  // no leading zeros
  };
  for (const Case &c : cases) {
    setenv("FAKE_TIME", c.time, 1);
    ASSERT_TRUE(create(c.dir, c.clock)) << c.dir;
    EXPECT_TRUE(exists(c.path)) << c.path;
  }
}

TEST_F(BagDir, TakenNamesAndSymlinksAreNeverOpened) {
  ASSERT_EQ(mkdir("bags", 0777), 0);
  std::ofstream("bags/5c679dd2.BAG") << "old notice";
  ASSERT_EQ(symlink("../victim", "bags/5c679dd3.BAG"), 0);
  ASSERT_EQ(symlink("../absent", "bags/5c679dd4.BAG"), 0);
  std::ofstream("victim") << "keep";
  ASSERT_TRUE(create("bags", "1234"));
  EXPECT_TRUE(exists("bags/5c679dd5.BAG"));
  EXPECT_EQ(clock(), 1235) << "taken names cost no further reading of the clock";
  EXPECT_EQ(slurp("bags/5c679dd2.BAG"), "old notice");
  EXPECT_EQ(slurp("victim"), "keep");
  EXPECT_FALSE(exists("absent"));
}

TEST_F(BagDir, FailsAfterBoundedAttempts) {
  EXPECT_FALSE(create("no/such/parent", "1"));
  EXPECT_FALSE(create(std::string(kBagDirMax + 1, 'd').c_str(), "1"));
  EXPECT_TRUE(create(std::string(kBagDirMax, 'd').c_str(), "1"));
}

TEST_F(BagDir, StoreLeavesOneCompleteBagAndNoTemporary) {
  // The clock gives 5c679dd2; what is already there decides the name.
  enum Kind { kFile, kLinkToVictim, kDangling };
  struct Case {
    std::vector<std::pair<std::string, Kind>> present;
    std::string bag;
  } cases[] = {
      {{}, "5c679dd2.BAG"},
      {{{"5c679dd2.BAG", kFile}}, "5c679dd3.BAG"},  // the same number's .TMP was free
      {{{"5c679dd2.TMP", kFile}}, "5c679dd3.BAG"},
      {{{"5c679dd2.BAG", kLinkToVictim}, {"5c679dd3.BAG", kDangling}}, "5c679dd4.BAG"},
      {{{"5c679dd2.TMP", kLinkToVictim}, {"5c679dd3.TMP", kDangling}, {"5c679dd4.BAG", kFile}},
       "5c679dd5.BAG"},
  };
  const std::string data("#! rmail 3 joe\na\0\r\n", 20);
  std::ofstream("victim") << "keep";
  int n = 0;
  for (const Case &c : cases) {
    const std::string bags = "bags" + std::to_string(n++);
    ASSERT_EQ(mkdir(bags.c_str(), 0777), 0);
    std::vector<std::string> expected = {c.bag};
    for (const auto &[name, kind] : c.present) {
      std::string path = bags + "/" + name;
      if (kind == kFile)
        std::ofstream(path) << "old";
      else
        ASSERT_EQ(symlink(kind == kDangling ? "../absent" : "../victim", path.c_str()), 0);
      expected.push_back(name);
    }
    std::sort(expected.begin(), expected.end());
    setclock("1234");
    ASSERT_EQ(storebag(bags.c_str(), data.data(), data.size()), 0) << c.bag;
    EXPECT_EQ(clock(), 1235) << "taken names cost no further reading of the clock";
    EXPECT_EQ(listdir(bags), expected) << "one new name, no .TMP left: " << c.bag;
    EXPECT_EQ(slurp(bags + "/" + c.bag), data);
    for (const auto &[name, kind] : c.present) {
      if (kind == kFile) {
        EXPECT_EQ(slurp(bags + "/" + name), "old") << name;
      }
    }
  }
  EXPECT_EQ(slurp("victim"), "keep");
  EXPECT_FALSE(exists("absent"));
}

TEST_F(BagDir, StoreTwiceOnTheSameTickGivesTwoBags) {
  setclock("1234");
  ASSERT_EQ(storebag("bags", "one", 3), 0);
  setclock("1234");
  ASSERT_EQ(storebag("bags", "two", 3), 0);
  EXPECT_EQ(listdir("bags"), (std::vector<std::string>{"5c679dd2.BAG", "5c679dd3.BAG"}));
  EXPECT_EQ(slurp("bags/5c679dd2.BAG"), "one");
  EXPECT_EQ(slurp("bags/5c679dd3.BAG"), "two");
}

TEST_F(BagDir, OnlyTheOwnerMayReadThem) {
  mode_t old = umask(0);  // whatever the caller's umask lets through
  setclock("1234");
  ASSERT_EQ(storebag("bags", "copy of a mail", 14), 0);
  umask(old);
  struct stat dir, bag;
  ASSERT_EQ(stat("bags", &dir), 0);
  ASSERT_EQ(stat("bags/5c679dd2.BAG", &bag), 0);
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_EQ(bag.st_mode & 0777, 0600u);
}

TEST_F(BagDir, StoreFailuresLeaveNothingBehind) {
  setclock("1234");
  errno = 0;
  EXPECT_EQ(storebag("no/such/parent", "x", 1), -1);
  EXPECT_EQ(errno, ENOENT);

  // A file size limit makes the write fail after the file was created.
  ASSERT_EQ(mkdir("bags", 0777), 0);
  rlimit old;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 10;
  auto oldhandler = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  std::string big(100, 'b');
  errno = 0;
  int r = storebag("bags", big.data(), big.size());
  int err = errno;
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldhandler);
  EXPECT_EQ(r, -2);
  EXPECT_EQ(err, EFBIG);
  EXPECT_EQ(listdir("bags"), std::vector<std::string>{});
}

// A bag is on disk with its name: its text and its directory flushed, or,
// when the directory cannot be, no bag at all.
TEST_F(BagDir, TheBagAndItsDirectoryAreFlushed) {
  for (bool faildirs : {false, true}) {
    SCOPED_TRACE(faildirs ? "the directory not flushed" : "flushed");
    std::system("rm -rf bags");
    setclock("1234");
    SyncWatch watch;
    watch.faildirs = faildirs;
    errno = 0;
    EXPECT_EQ(storebag("bags", "x", 1), faildirs ? -2 : 0);
    if (faildirs) {
      EXPECT_EQ(errno, EIO);
      EXPECT_EQ(listdir("bags"), std::vector<std::string>{});
    } else {
      EXPECT_EQ(listdir("bags"), std::vector<std::string>{"5c679dd2.BAG"});
      EXPECT_TRUE(watch.flushed("bags/5c679dd2.BAG"));
      EXPECT_TRUE(watch.flushed("bags"));
    }
  }
}

TEST_F(BagDir, ALockedBagIsTakenFromItsFirstMoment) {
  // sendbags locks a bag it delivers with flock: a bag stored locked is
  // never found free under its .BAG name until its lock is given up.
  setclock("1234");
  std::string path;
  UniqueFd lock;
  ASSERT_EQ(storelockedbag("bags", "notice", 6, &path, &lock), 0);
  EXPECT_EQ(path, "bags/5c679dd2.BAG");
  EXPECT_EQ(listdir("bags"), std::vector<std::string>{"5c679dd2.BAG"});
  EXPECT_EQ(slurp(path), "notice");
  UniqueFd other(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(other.get(), 0);
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), -1);
  EXPECT_EQ(errno, EWOULDBLOCK);
  lock.reset();
  EXPECT_EQ(flock(other.get(), LOCK_EX | LOCK_NB), 0);
}

TEST_F(BagDir, ARefusedBagBecomesBadWithoutReplacingOne) {
  ASSERT_EQ(mkdir("bags", 0777), 0);
  std::ofstream("bags/1.BAG") << "one";
  std::ofstream("bags/2.BAG") << "two";
  std::ofstream("bags/2.BAD") << "old";
  std::string bad;
  ASSERT_EQ(renametobad("bags/1.BAG", &bad), 0);
  EXPECT_EQ(bad, "bags/1.BAD");
  EXPECT_EQ(slurp("bags/1.BAD"), "one");
  errno = 0;
  EXPECT_EQ(renametobad("bags/2.BAG", &bad), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(listdir("bags"), (std::vector<std::string>{"1.BAD", "2.BAD", "2.BAG"}));
  EXPECT_EQ(slurp("bags/2.BAD"), "old");
}
