// The pread stream: its own offsets, and no byte past its end however the
// file grows behind it. placefile: a file named whole, flushed with its
// directory, over a name taken or never, as it is asked.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "files.h"
#include "testutil.h"

namespace {

std::string readall(FILE *in) {
  std::string got;
  char buf[3];  // smaller than what is read, so that the bound is met mid-read
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, in)) > 0)
    got.append(buf, n);
  return got;
}

TEST(PreadStream, ReadsItsRangeAndLeavesTheDescriptorWhereItWas) {
  File tmp(tmpfile());
  ASSERT_TRUE(tmp);
  int fd = fileno(tmp.get());
  ASSERT_EQ(write(fd, "head\n\nbody\n", 11), 11);
  ASSERT_EQ(lseek(fd, 2, SEEK_SET), 2);
  struct {
    off_t at, end;
    const char *want;
  } cases[] = {{0, -1, "head\n\nbody\n"}, {6, -1, "body\n"}, {6, 8, "bo"}, {6, 6, ""}, {8, 6, ""}, {6, 100, "body\n"}};
  for (const auto &c : cases) {
    File in(preadstream(fd, c.at, c.end));
    ASSERT_TRUE(in);
    EXPECT_EQ(readall(in.get()), c.want) << c.at << ".." << c.end;
  }
  EXPECT_EQ(lseek(fd, 0, SEEK_CUR), 2);
}

TEST(PreadStream, WhatGrowsBehindItsEndIsNotRead) {
  File tmp(tmpfile());
  ASSERT_TRUE(tmp);
  int fd = fileno(tmp.get());
  ASSERT_EQ(write(fd, "checked\n", 8), 8);
  File in(preadstream(fd, 0, 8));
  ASSERT_TRUE(in);
  char first[4];
  ASSERT_EQ(fread(first, 1, sizeof first, in.get()), sizeof first);
  ASSERT_EQ(pwrite(fd, "added later\n", 12, 8), 12);  // the owner appends mid-read
  EXPECT_EQ(std::string(first, 4) + readall(in.get()), "checked\n");
}

// Each placing, onto a free name, a file's, a link's; on a file system
// without RENAME_NOREPLACE; with a directory whose flush fails.
TEST(PlaceFile, NamesTheFileAsItsPlacingSays) {
  struct {
    const char *name;
    Placing placing;
    const char *there;  // at the name before: "" nothing, "link" a symbolic link, else a file's text
    bool nonoreplace, faildirs;
    int result, err;
    std::vector<std::string> names;
    const char *named;  // what the name then reads
  } cases[] = {
      {"new, free", Placing::kNew, "", false, false, 0, 0, {"name", "other"}, "new"},
      {"new, taken", Placing::kNew, "old", false, false, -1, EEXIST, {".tmp", "name", "other"}, "old"},
      {"new, a link there", Placing::kNew, "link", false, false, -1, EEXIST, {".tmp", "name", "other"}, "other"},
      {"new by a link, free", Placing::kNew, "", true, false, 0, 0, {"name", "other"}, "new"},
      {"new by a link, taken", Placing::kNew, "old", true, false, -1, EEXIST, {".tmp", "name", "other"}, "old"},
      {"new, the directory not flushed", Placing::kNew, "", false, true, -1, EIO, {"other"}, ""},
      {"a rewrite", Placing::kReplace, "old", false, false, 0, 0, {"name", "other"}, "new"},
      {"a rewrite, free", Placing::kReplace, "", false, false, 0, 0, {"name", "other"}, "new"},
      {"a rewrite, the directory not flushed", Placing::kReplace, "old", false, true, -1, EIO, {"name", "other"},
       "new"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string there = c.there, other = dir.path + "/other", name = dir.path + "/name";
    std::ofstream(other) << "other";
    if (there == "link")
      ASSERT_EQ(symlink(other.c_str(), name.c_str()), 0);
    else if (!there.empty())
      std::ofstream(name) << there;
    UniqueFd at(open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    UniqueFd fd(openat(at.get(), ".tmp", O_RDWR | O_CREAT | O_EXCL, 0600));
    ASSERT_EQ(writeall(fd.get(), "new", 3), 0);
    SyncWatch watch;
    watch.nonoreplace = c.nonoreplace;
    watch.faildirs = c.faildirs;
    errno = 0;
    EXPECT_EQ(placefile(at.get(), fd.get(), ".tmp", "name", c.placing), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
    EXPECT_EQ(listdir(dir.path), c.names);
    EXPECT_EQ(slurp(name), c.named);
    EXPECT_EQ(slurp(other), "other");
    struct stat st;
    if (c.result == 0) {
      ASSERT_EQ(stat(name.c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u);
      EXPECT_TRUE(watch.flushed(name));
      EXPECT_TRUE(watch.flushed(dir.path));
    }
  }
}

// A rename that never replaces, as a bag refused for good takes its .BAD
// name by: with RENAME_NOREPLACE or without, the file is moved or stays.
TEST(RenameNew, MovesOrLeavesTheFile) {
  for (bool nonoreplace : {false, true}) {
    SCOPED_TRACE(nonoreplace ? "by a link" : "by a rename");
    TempDir dir;
    std::string a = dir.path + "/a", b = dir.path + "/b", c = dir.path + "/c";
    std::ofstream(a) << "a";
    std::ofstream(c) << "c";
    SyncWatch watch;
    watch.nonoreplace = nonoreplace;
    EXPECT_EQ(renamenew(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str()), 0);
    EXPECT_EQ(renamenew(AT_FDCWD, b.c_str(), AT_FDCWD, c.c_str()), -1);
    EXPECT_EQ(errno, EEXIST);
    EXPECT_EQ(listdir(dir.path), (std::vector<std::string>{"b", "c"}));
    EXPECT_EQ(slurp(b) + slurp(c), "ac");
  }
}

}  // namespace
