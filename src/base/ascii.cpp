#include "ascii.h"

#include <cstring>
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

std::string shown(std::string_view text) {
  constexpr size_t kMax = 64;
  std::string out;
  for (size_t i = 0; i < text.size() && i < kMax; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    out += (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  if (text.size() > kMax)
    out += "...";
  return out;
}

bool isatext(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         (c != '\0' && strchr("!#$%&'*+-/=?^_`{|}~", c) != nullptr);
}

std::string_view trimmed(std::string_view text, std::string_view blanks) {
  size_t first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos)
    return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}
