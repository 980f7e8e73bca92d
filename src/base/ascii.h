// Byte-level text rules that do not depend on the locale: ASCII case, the
// atoms of RFC 5322, and text from outside made safe to show.
#pragma once

#include <string>
#include <string_view>

// c with an ASCII capital made small; other bytes as they are.
int lower(int c);

// Equal but for the case of ASCII letters.
bool sameascii(const std::string &a, const std::string &b);

// No byte above 127.
bool isascii(const std::string &text);

// Text from the relay or a file made safe for a terminal: control
// characters other than tab become '?'.
void printable(const char *text, char *out, int size);
std::string printable(const std::string &text);

// A value quoted in an error: one short printable line, where a tab is as
// invisible as the other control characters ('?'); past 64 bytes it is cut,
// with "...".
std::string shown(std::string_view text);

// RFC 5322 atext, in ASCII (a caller that takes RFC 6532's UTF-8 adds the
// bytes past 127).
bool isatext(unsigned char c);

// text without the blanks at either end.
std::string_view trimmed(std::string_view text, std::string_view blanks = " \t");
