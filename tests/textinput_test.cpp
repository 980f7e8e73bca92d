#include "textinput.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

// The next piece of the current line as a string into buf, at most cap - 1
// characters; its length, or -1 at the end of the text.
long next(TextLines &lines, char *buf, size_t cap, bool *first, bool *last) {
  const char *piece;
  long n = lines.view(cap - 1, &piece, first, last);
  if (n >= 0) {
    memcpy(buf, piece, static_cast<size_t>(n));
    buf[n] = '\0';
  }
  return n;
}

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
  while ((n = next(lines, buf.data(), cap, &first, &last)) >= 0) {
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
    while ((n = next(lines, buf, sizeof buf, &first, &last)) >= 0) {
      if (first)
        got.emplace_back();
      got.back().append(buf, static_cast<size_t>(n));
    }
    EXPECT_EQ(got, c.lines) << c.name;
    EXPECT_EQ(lines.error(), c.error) << c.name;
    EXPECT_EQ(next(lines, buf, sizeof buf, &first, &last), -1) << "and stays ended: " << c.name;
    fclose(c.in);
  }
}

namespace {

// All lines of a reader; with bulk, plain lines are taken as readtext takes
// them, whole and in runs, and the rest piece by piece.
std::vector<std::string> drain(TextLines &lines, bool bulk) {
  std::vector<std::string> out;
  const char *piece;
  bool first, last;
  for (;;) {
    if (bulk)
      lines.wholelines([&](const char *text, size_t len) { out.emplace_back(text, len); });
    long n = lines.view(SIZE_MAX, &piece, &first, &last);
    if (n < 0)
      break;
    if (first)
      out.emplace_back();
    out.back().append(piece, static_cast<size_t>(n));
  }
  return out;
}

// Plain 100-byte lines up to exactly n bytes.
std::string filler(size_t n) {
  std::string s;
  while (s.size() + 100 <= n)
    s += std::string(99, 'x') + "\n";
  if (s.size() < n)
    s += std::string(n - s.size() - 1, 'y') + "\n";
  return s;
}

std::string writefile(const TempDir &dir, const std::string &bytes) {
  std::string path = dir.path + "/in";
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  return path;
}

}  // namespace

// A large file is walked in blocks; the lines must be those that a stream
// gives, wherever a block boundary falls, in bulk or in pieces.
TEST(TextLines, LargeFileGivesTheLinesAStreamGives) {
  const size_t block = 64 * 1024, far = 5 * block;
  struct Case {
    const char *name;
    std::string input;
    long skip;  // bytes of the file already read
  } cases[] = {
      {"CR ends a block, LF starts the next", filler(far - 1) + "\r\nb\n", 0},
      {"a dot starts a block", filler(far) + ".y\n", 0},
      {"NUL ends a block", filler(far - 1) + std::string("\0tail\nz\n", 8), 0},
      {"CR alone at a block's end", filler(far - 1) + "\ry\r\n", 0},
      {"CR LF lines", [&] {
         std::string s;
         while (s.size() < far)
           s += "line\r\n.dot\r\n";
         return s;
       }(), 0},
      {"a CR inside a line in bulk", filler(far) + "a\rb\nc\n" + filler(block), 0},
      {"no LF at the end", filler(far) + "tail", 0},
      {"from an offset off the page", filler(far) + "end\n", 1001},
      {"one long line across blocks", std::string(far + 7, 'z') + "\nw\n", 0},
  };
  TempDir dir;
  for (const Case &c : cases) {
    std::string rest = c.input.substr(static_cast<size_t>(c.skip));
    FILE *mem = fmemopen(const_cast<char *>(rest.data()), rest.size(), "rb");
    TextLines model(mem);
    std::vector<std::string> want = drain(model, false);
    fclose(mem);
    for (bool bulk : {false, true}) {
      FILE *f = fopen(writefile(dir, c.input).c_str(), "rb");
      ASSERT_EQ(fseek(f, c.skip, SEEK_SET), 0);
      TextLines lines(f);
      EXPECT_EQ(drain(lines, bulk), want) << c.name << (bulk ? ", in bulk" : "");
      EXPECT_EQ(lines.error(), 0) << c.name;
      fclose(f);
    }
  }
}

// What is appended while the file is read is read too; a file cut short
// beneath the reader is a read error (EIO), not a shorter text sent as
// whole.
TEST(TextLines, FileThatChanges) {
  struct sigaction before;
  sigaction(SIGBUS, nullptr, &before);
  TempDir dir;
  std::string text = filler(1 << 20);
  std::string path = writefile(dir, text);
  const char *piece;
  bool first, last;
  {
    FILE *f = fopen(path.c_str(), "rb");
    TextLines lines(f);
    ASSERT_EQ(lines.view(SIZE_MAX, &piece, &first, &last), 99);
    FILE *w = fopen(path.c_str(), "ab");
    fputs("appended\n", w);
    fclose(w);
    std::vector<std::string> got = drain(lines, true);
    EXPECT_EQ(got.size(), (1 << 20) / 100 - 1 + 1 + 1);  // the short last filler line, then ours
    EXPECT_EQ(got.back(), "appended");
    EXPECT_EQ(lines.error(), 0);
    fclose(f);
  }
  // Cut to a page boundary, or inside a page.
  for (long cut : {4096L, (1L << 20) - 550}) {
    path = writefile(dir, text);
    FILE *f = fopen(path.c_str(), "rb");
    TextLines lines(f);
    ASSERT_EQ(lines.view(SIZE_MAX, &piece, &first, &last), 99);
    ASSERT_EQ(truncate(path.c_str(), cut), 0);
    drain(lines, true);
    EXPECT_EQ(lines.error(), EIO) << "cut at " << cut;
    EXPECT_EQ(lines.view(SIZE_MAX, &piece, &first, &last), -1) << "and stays ended";
    fclose(f);
  }
  FILE *f;
  // A smaller one is checked all the same once it ends short of its size.
  path = writefile(dir, filler(200 * 1024));
  f = fopen(path.c_str(), "rb");
  {
    TextLines small(f);
    ASSERT_EQ(small.view(SIZE_MAX, &piece, &first, &last), 99);
    ASSERT_EQ(truncate(path.c_str(), 4), 0);
    drain(small, true);
    EXPECT_EQ(small.error(), EIO);
  }
  fclose(f);
  // One whose size says nothing, as some in /sys, is no such case.
  if (FILE *sys = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "rb")) {
    TextLines lines(sys);
    EXPECT_EQ(drain(lines, true).size(), 1u);
    EXPECT_EQ(lines.error(), 0);
    fclose(sys);
  }
  // Reading a file leaves SIGBUS as it was.
  struct sigaction now;
  sigaction(SIGBUS, nullptr, &now);
  EXPECT_EQ(now.sa_handler, before.sa_handler);
}
