#include "ascii.h"

#include <gtest/gtest.h>

#include <string>

TEST(Printable, ControlCharactersOtherThanTabBecomeQuestionMarks) {
  struct Case {
    std::string text;
    int size;
    std::string out;
  } cases[] = {
      {"250 ok", 64, "250 ok"},
      {"a\tb", 64, "a\tb"},
      {"\x1b[2J\x07", 64, "?[2J?"},
      {"cr\rlf\n", 64, "cr?lf?"},
      {"\x01\x1f\x20\x7e\x7f", 64, "?? ~?"},
      {"\xc3\xa9\x80\xff", 64, "\xc3\xa9\x80\xff"},  // bytes past ASCII stay
      {"abcdef", 4, "abc"},
      {"abcdef", 1, ""},
      {"", 8, ""},
  };
  for (const Case &c : cases) {
    std::string out(static_cast<size_t>(c.size), '*');
    printable(c.text.c_str(), out.data(), c.size);
    EXPECT_EQ(std::string(out.c_str()), c.out) << c.text;
  }
  char untouched = '*';
  printable("abc", &untouched, 0);
  EXPECT_EQ(untouched, '*');
}

TEST(Lower, OnlyAsciiCapitals) {
  struct Case {
    int in;
    int out;
  } cases[] = {{'A', 'a'}, {'Z', 'z'}, {'[', '['}, {'a', 'a'}, {'@', '@'}, {0xc4, -60}, {0x141, 'a'}, {255, -1}};
  for (const Case &c : cases)
    EXPECT_EQ(lower(c.in), c.out) << c.in;
}

TEST(SameAscii, OnlyAsciiLettersIgnoreCase) {
  struct Case {
    const char *a;
    const char *b;
    bool same;
  } cases[] = {
      {"Abc", "aBC", true}, {"ab", "abc", false}, {"", "", true},
      {"\xc4", "\xe4", false},  // Latin-1 letters are not ASCII
      {"[", "{", false},          // one case bit apart, but no letters
  };
  for (const Case &c : cases)
    EXPECT_EQ(sameascii(c.a, c.b), c.same) << c.a << " " << c.b;
}
