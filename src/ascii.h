// Byte-level text rules that do not depend on the locale: ASCII case, and
// text from outside made safe to show.
#pragma once

#include <string>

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
