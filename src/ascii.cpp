#include "ascii.h"

#include <vector>

int lower(int c) {
  int byte = c & 0xff;
  if (byte >= 'A' && byte <= 'Z')
    byte += 32;
  return static_cast<signed char>(byte);
}

bool sameascii(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i]))
      return false;
  return true;
}

bool isascii(const std::string &text) {
  for (char c : text)
    if (static_cast<unsigned char>(c) > 127)
      return false;
  return true;
}

void printable(const char *text, char *out, int size) {
  int n = 0;
  for (; *text != '\0' && n < size - 1; ++text, ++n) {
    unsigned char c = static_cast<unsigned char>(*text);
    out[n] = (c < 32 && c != '\t') || c == 127 ? '?' : *text;
  }
  if (size > 0)
    out[n] = '\0';
}

std::string printable(const std::string &text) {
  std::vector<char> out(text.size() + 1);
  printable(text.c_str(), out.data(), static_cast<int>(out.size()));
  return out.data();
}
