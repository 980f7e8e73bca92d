#include "textinput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Reads all lines of `input` with pieces of at most cap - 1 characters and
// joins the pieces again; a piece that is neither first nor last is marked.
std::vector<std::string> readlines(const std::string &input, size_t cap) {
  FILE *f = fmemopen(const_cast<char *>(input.data()), input.size(), "rb");
  if (input.empty())
    f = fopen("/dev/null", "rb");
  TextLines lines(f);
  std::vector<std::string> out;
  std::vector<char> buf(cap);
  bool first, last;
  long n;
  while ((n = lines.next(buf.data(), cap, &first, &last)) >= 0) {
    if (first)
      out.emplace_back();
    EXPECT_FALSE(out.empty());
    EXPECT_LT(static_cast<size_t>(n), cap);
    out.back().append(buf.data(), static_cast<size_t>(n));
  }
  EXPECT_EQ(lines.error(), 0);
  fclose(f);
  return out;
}

}  // namespace

TEST(TextLines, TextModeLineRules) {
  using Lines = std::vector<std::string>;
  struct Case {
    std::string input;
    Lines lines;
  } cases[] = {
      {"", {}},
      {"\n", {""}},
      {"Hi\n.end\n", {"Hi", ".end"}},
      {"no end", {"no end"}},
      {"crlf\r\nnext\r\n", {"crlf", "next"}},
      {"a\rb\n", {"a\rb"}},          // a CR inside a line stays
      {"a\r\r\n", {"a\r"}},          // only the CR right before LF goes
      {"cr at end\r", {"cr at end\r"}},
      {std::string("a\0b\nc\n", 6), {"a", "c"}},  // NUL ends the text
      {std::string("\0.x\n", 4), {""}},
      {"\n\n", {"", ""}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(readlines(c.input, 2048), c.lines) << c.input;
    EXPECT_EQ(readlines(c.input, 3), c.lines) << "in small pieces: " << c.input;
  }
}

TEST(TextLines, LongLineIsNeverSplit) {
  std::string longline(10000, 'x');
  longline[4095] = '\r';  // a CR at a piece boundary that is not a line end
  std::string input = longline + "\r\nshort\n";
  EXPECT_EQ(readlines(input, 2048), (std::vector<std::string>{longline, "short"}));
  // A CR LF that straddles a piece boundary is still a line end.
  std::string exact = std::string(2047, 'y');
  EXPECT_EQ(readlines(exact + "\r\n", 2048), (std::vector<std::string>{exact}));
}

TEST(TextLines, ReadErrorIsKeptAndEndsTheInput) {
  struct Case {
    const char *name;
    FILE *in;
    std::vector<std::string> lines;  // what came before the failure
    int error;
  };
  TempDir dir;
  Case cases[] = {
      {"a directory", fopen(dir.path.c_str(), "rb"), {}, EISDIR},
      {"failing after two lines", failingfile("one\r\ntwo\n", EIO), {"one", "two"}, EIO},
      {"failing inside a line", failingfile("one\npart", ENXIO), {"one", "part"}, ENXIO},
  };
  for (Case &c : cases) {
    ASSERT_NE(c.in, nullptr) << c.name;
    TextLines lines(c.in);
    EXPECT_EQ(lines.error(), 0);
    std::vector<std::string> got;
    char buf[64];
    bool first, last;
    long n;
    while ((n = lines.next(buf, sizeof buf, &first, &last)) >= 0) {
      if (first)
        got.emplace_back();
      got.back().append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(lines.error(), c.error) << c.name;
    EXPECT_EQ(lines.next(buf, sizeof buf, &first, &last), -1) << "and stays ended: " << c.name;
    fclose(c.in);
  }
}
