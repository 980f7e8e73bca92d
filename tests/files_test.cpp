// The pread stream: its own offsets, and no byte past its end however the
// file grows behind it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <unistd.h>

#include "files.h"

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

}  // namespace
