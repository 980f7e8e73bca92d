#include "bagfile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::string bag(const std::string &head, const std::string &body) { return head + "\n" + body; }

}  // namespace

TEST(BagHeader, WellFormed) {
  struct Case {
    const char *what;
    std::string data;
    size_t length;
    unsigned long long count;
    const char *address;
  } cases[] = {
      {"send's form", bag("#! rmail 6 joe@example.org", "Hi\r\nx\n"), 27, 6, "joe@example.org"},
      {"nothing follows", bag("#! rmail 0 joe", ""), 15, 0, "joe"},
      {"leading zeros", bag("#! rmail 003 joe", "abc"), 17, 3, "joe"},
      {"the address as it stands, blanks and all", bag("#! rmail 1 joe smith ", "x"), 22, 1, "joe smith "},
      {"a LF in the text is the text's", bag("#! rmail 4 a", "\n\n\n\n"), 13, 4, "a"},
      {"a NUL in the text", bag("#! rmail 3 a", std::string("x\0y", 3)), 13, 3, "a"},
      {"18 digits", bag("#! rmail 000000000000000002 a", "xy"), 30, 2, "a"},
      {"255 characters of address", bag("#! rmail 1 " + std::string(255, 'a'), "x"), 267, 1, nullptr},
  };
  for (const Case &c : cases) {
    BagHeader h;
    std::string why;
    ASSERT_EQ(parsebagheader(c.data.data(), c.data.size(), &h, &why), 0) << c.what << ": " << why;
    EXPECT_EQ(h.length, c.length) << c.what;
    EXPECT_EQ(h.count, c.count) << c.what;
    EXPECT_EQ(h.address, c.address != nullptr ? std::string(c.address) : std::string(255, 'a')) << c.what;
    EXPECT_EQ(h.length + h.count, c.data.size()) << c.what;
  }
}

TEST(BagHeader, Malformed) {
  const std::string form = "its first line is not \"#! rmail COUNT ADDRESS\"";
  struct Case {
    const char *what;
    std::string data;
    std::string why;
  } cases[] = {
      {"empty", "", "the file is empty"},
      {"no line end", "#! rmail 0 joe", "its first line has no line end"},
      {"count one short", bag("#! rmail 5 joe", "Hi\r\nx\n"), "its count is 5, and 6 bytes follow"},
      {"count one over", bag("#! rmail 7 joe", "Hi\r\nx\n"), "its count is 7, and 6 bytes follow"},
      {"count of a CR LF first line", "#! rmail 2 joe\r\nab", "its address holds a carriage return or a NUL byte"},
      {"another batch", bag("#! rnews 3 joe", "abc"), form},
      {"no space after #!", bag("#!rmail 3 joe", "abc"), form},
      {"upper case", bag("#! RMAIL 3 joe", "abc"), form},
      {"no count", bag("#! rmail joe", "abc"), form},
      {"a sign", bag("#! rmail +3 joe", "abc"), form},
      {"a negative count", bag("#! rmail -3 joe", "abc"), form},
      {"no address", bag("#! rmail 3", "abc"), form},
      {"an empty address", bag("#! rmail 3 ", "abc"), form},
      {"a tab for the space", bag("#! rmail 3\tjoe", "abc"), form},
      {"a hexadecimal count", bag("#! rmail 0x3 joe", "abc"), form},
      {"19 digits", bag("#! rmail 0000000000000000003 joe", "abc"), "its count is too large"},
      {"a count past 2^64", bag("#! rmail 99999999999999999999 joe", "abc"), "its count is too large"},
      {"256 characters of address", bag("#! rmail 1 " + std::string(256, 'a'), "x"),
       "its address is longer than 255 characters"},
      {"a NUL in the address", bag(std::string("#! rmail 1 jo\0e", 15), "x"),
       "its address holds a carriage return or a NUL byte"},
      {"a CR inside the address", bag("#! rmail 1 jo\re", "x"), "its address holds a carriage return or a NUL byte"},
      {"text before the header", bag("x#! rmail 1 joe", "x"), form},
  };
  for (const Case &c : cases) {
    BagHeader h;
    std::string why;
    EXPECT_EQ(parsebagheader(c.data.data(), c.data.size(), &h, &why), -1) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
  }
}

// A bag far larger than memory is judged by its first bytes and its size.
TEST(BagHeader, FromItsHeadAndSize) {
  const unsigned long long big = 64ULL << 30;
  const std::string form = "its first line is not \"#! rmail COUNT ADDRESS\"";
  struct Case {
    const char *what;
    std::string head;  // the first bytes, at most kBagHeadMax
    unsigned long long size;
    std::string why;   // "" when well formed
  } cases[] = {
      {"64 GiB", bag("#! rmail 68719476736 joe", "Subject: s\n"), big + 25, ""},
      {"64 GiB, count one short", bag("#! rmail 68719476735 joe", ""), big + 25,
       "its count is 68719476735, and 68719476736 bytes follow"},
      {"a first line longer than the head", ("#! rmail 1 " + std::string(kBagHeadMax, 'a')).substr(0, kBagHeadMax),
       big, "its address is longer than 255 characters"},
      {"a head without a line end, not the form", std::string(kBagHeadMax, 'x'), big, form},
      {"a head without a line end that looks whole", "#! rmail 1 joe", big, form},
      {"a whole file without a line end", "#! rmail 1 joe", 14, "its first line has no line end"},
  };
  for (const Case &c : cases) {
    BagHeader h;
    std::string why;
    int r = parsebagheader(c.head.data(), c.head.size(), c.size, &h, &why);
    EXPECT_EQ(r, c.why.empty() ? 0 : -1) << c.what;
    EXPECT_EQ(why, c.why) << c.what;
    if (r == 0) {
      EXPECT_EQ(h.length, 25u) << c.what;
      EXPECT_EQ(h.count, big) << c.what;
      EXPECT_EQ(h.address, "joe") << c.what;
    }
  }
}

TEST(BagNames, WhichAreBags) {
  struct Case {
    const char *name;
    bool bag;
    bool numbered;
    uint64_t number;
  } cases[] = {
      {"5c679dd2.BAG", true, true, 0x5c679dd2},
      {"5C679DD2.BAG", true, true, 0x5c679dd2},
      {"0.BAG", true, true, 0},
      {"ffffffffffffffff.BAG", true, true, UINT64_MAX},
      {"10000000000000000.BAG", true, false, 0},  // 17 digits
      {"notice.BAG", true, false, 0},
      {"5c67 9dd2.BAG", true, false, 0},
      {"x.BAG", true, false, 0},
      {".BAG", false, false, 0},
      {"5c679dd2.bag", false, false, 0},
      {"5c679dd2.BAD", false, false, 0},
      {"5c679dd2.TMP", false, false, 0},
      {"5c679dd2.BAG.BAD", false, false, 0},
      {"5c679dd2.BAGS", false, false, 0},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(isbagname(c.name), c.bag) << c.name;
    uint64_t n = 12345;
    EXPECT_EQ(bagnumber(c.name, &n), c.numbered) << c.name;
    if (c.numbered) {
      EXPECT_EQ(n, c.number) << c.name;
    }
  }
}

TEST(BagNames, OldestFirst) {
  struct Case {
    const char *what;
    std::vector<std::string> names, sorted;
  } cases[] = {
      {"by value, not by text", {"100.BAG", "ff.BAG", "f.BAG"}, {"f.BAG", "ff.BAG", "100.BAG"}},
      {"send's names",
       {"5c679dd4.BAG", "5c679dd2.BAG", "5c679dd3.BAG"},
       {"5c679dd2.BAG", "5c679dd3.BAG", "5c679dd4.BAG"}},
      {"a longer number is newer", {"100000000.BAG", "ffffffff.BAG"}, {"ffffffff.BAG", "100000000.BAG"}},
      {"equal values by name",
       {"0ff.BAG", "FF.BAG", "ff.BAG", "00ff.BAG"},
       {"00ff.BAG", "0ff.BAG", "FF.BAG", "ff.BAG"}},
      {"names without a number last, by name", {"zz.BAG", "1.BAG", "notice.BAG", "fffffffffffffffff.BAG"},
       {"1.BAG", "fffffffffffffffff.BAG", "notice.BAG", "zz.BAG"}},
      {"none", {}, {}},
  };
  for (Case &c : cases) {
    sortbags(c.names);
    EXPECT_EQ(c.names, c.sorted) << c.what;
  }
}

TEST(BagNames, OrderIsStrictAndWeak) {
  const std::vector<std::string> names = {"1.BAG", "01.BAG", "2.BAG", "x.BAG", "y.BAG", "ffffffffffffffff.BAG"};
  for (const std::string &a : names) {
    EXPECT_FALSE(bagbefore(a, a)) << a;
    for (const std::string &b : names)
      EXPECT_FALSE(bagbefore(a, b) && bagbefore(b, a)) << a << " " << b;
  }
}
