#include "header.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Each line as kind:text, then where the area stopped and the rest.
struct Read {
  std::string lines;
  std::string stop;  // "ended", "too long" or "open"
  bool operator==(const Read &) const = default;
};

std::ostream &operator<<(std::ostream &o, const Read &r) { return o << "{" << r.lines << " | " << r.stop << "}"; }

Read read(const std::string &message, size_t most = kHeaderBlockMax) {
  Header h(most);
  FILE *in = fmemopen(const_cast<char *>(message.data()), message.size(), "rb");
  EXPECT_NE(in, nullptr);
  EXPECT_EQ(readheader(in, &h), 0);
  fclose(in);
  Read r;
  static const char kKinds[] = {'F', '+', '?', 'M', '0'};  // field, fold, other, mbox From, NULs alone
  for (const Header::Line &l : h.lines())
    r.lines += std::string(1, kKinds[l.kind]) + ":" + l.text + "|";
  r.stop = h.toolong() ? "too long" : h.ended() ? "ended" : "open";
  return r;
}

}  // namespace

TEST(Header, ReadsEachLineOfTheArea) {
  using namespace std::string_literals;
  struct Case {
    const char *what;
    std::string message;
    Read read;
  } cases[] = {
      {"fields to the empty line", "To: a\nSubject: s\n\nBcc: body\n", {"F:To: a|F:Subject: s|", "ended"}},
      {"CR LF, and a line of a CR alone ends it", "To: a\r\n\r\nb\n", {"F:To: a|", "ended"}},
      {"a CR alone ends a line", "To: a\rBcc: b\r\rbody\n", {"F:To: a|F:Bcc: b|", "ended"}},
      {"no empty line: all of it", "To: a\nBcc: b", {"F:To: a|F:Bcc: b|", "ended"}},
      {"the obsolete blank before the colon", "Bcc : b\n", {"F:Bcc : b|", "ended"}},
      {"an mbox From line first", "From joe@x Mon Jan  1 00:00:00 2026\nTo: a\n",
       {"M:From joe@x Mon Jan  1 00:00:00 2026|F:To: a|", "ended"}},
      {"a From field first is a field", "From : joe\nFrom joe\n", {"F:From : joe|?:From joe|", "ended"}},
      {"a From line later is no mbox line", "To: a\nFrom joe\n", {"F:To: a|?:From joe|", "ended"}},
      {"a stray line, and fields after it", "To: a\nstray\nBcc: b\n\n", {"F:To: a|?:stray|F:Bcc: b|", "ended"}},
      {"a blank first: no field", " x\n\ty\nBcc: b\n", {"?: x|+:\ty|F:Bcc: b|", "ended"}},
      {"folds continue the field above", "Bcc: a,\n b,\n\tc\nTo: d\n", {"F:Bcc: a,|+: b,|+:\tc|F:To: d|", "ended"}},
      {"a fold after a stray line is kept with it", "x\n y\n", {"?:x|+: y|", "ended"}},
      {"a NUL inside a line is dropped", "Subject: a\0b\nBcc: c\n"s, {"F:Subject: ab|F:Bcc: c|", "ended"}},
      {"a line of a NUL alone ends nothing", "To: a\n\0\nBcc: c\n\nb\n"s, {"F:To: a|0:|F:Bcc: c|", "ended"}},
      {"a NUL before a field's name", "To: a\n\0\0Bcc: c\n"s, {"F:To: a|F:Bcc: c|", "ended"}},
      {"a fold across a line of NULs", "Bcc: a\n\0\n b\n"s, {"F:Bcc: a|0:|+: b|", "ended"}},
      {"a NUL after a CR alone", "To: a\r\0\nBcc: c\n"s, {"F:To: a|0:|F:Bcc: c|", "ended"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(read(c.message), c.read) << c.what;
}

TEST(Header, HoldsTheAreaUpToItsBound) {
  // "To: a" and "Bcc: b", each with CR LF: 15 bytes.
  struct Case {
    size_t most;
    Read read;
  } cases[] = {
      {15, {"F:To: a|F:Bcc: b|", "ended"}},
      {14, {"F:To: a|", "too long"}},
      {7, {"F:To: a|", "too long"}},
      {6, {"", "too long"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(read("To: a\nBcc: b\n\nbody past the bound\n", c.most), c.read) << c.most;
}

TEST(Header, FieldsByNameAndTheirBodies) {
  Header h;
  std::string m = "bcc: a,\n b\nSubject: s\nResent-Bcc: c\nBcc-Note: n\nx\n d\n";
  FILE *in = fmemopen(m.data(), m.size(), "rb");
  ASSERT_EQ(readheader(in, &h), 0);
  fclose(in);
  EXPECT_TRUE(h.named(0, "Bcc"));
  EXPECT_EQ(h.body(0), " a,\n b");
  EXPECT_TRUE(h.named(3, "Resent-Bcc"));
  EXPECT_FALSE(h.named(4, "Bcc"));
  EXPECT_EQ(h.body(3), " c");
  EXPECT_TRUE(h.has("subject"));
  EXPECT_FALSE(h.has("Date"));
}
