#include "displayname.h"

#include <string_view>

#include "ascii.h"
#include "base64.h"

namespace {

constexpr size_t kNameMax = 255;   // a display name: the From line stays far below 998
constexpr size_t kWordBytes = 45;  // UTF-8 bytes in one encoded-word: 60 base64, 72 in all

// The length of the UTF-8 character at s[i], 0 when the bytes there are
// not one (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8length(const std::string &s, size_t i) {
  auto at = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
  unsigned c = at(i);
  if (c < 0x80)
    return 1;
  size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
  if (n == 0 || c > 0xf4)
    return 0;
  unsigned cp = c & (0x3f >> (n - 1));
  for (size_t k = 1; k < n; ++k) {
    unsigned d = at(i + k);
    if ((d & 0xc0) != 0x80)
      return 0;
    cp = cp << 6 | (d & 0x3f);
  }
  static const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < least[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
    return 0;
  return n;
}


}  // namespace

const char *displaynamefault(const std::string &name) {
  if (name.size() > kNameMax)
    return "is too long";
  if (name.find_first_of("\r\n") != std::string::npos)
    return "contains a line break";
  for (size_t i = 0; i < name.size();) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    size_t n = utf8length(name, i);
    if (n == 0)
      return "is not valid UTF-8";
    // C0, DEL and C1 (U+0080..U+009F, C2 80..C2 9F) alike.
    if (c < 0x20 || c == 0x7f || (c == 0xc2 && static_cast<unsigned char>(name[i + 1]) < 0xa0))
      return "contains a control character";
    i += n;
  }
  return nullptr;
}

std::string displayfrom(const std::string &name, const std::string &address) {
  if (displaynamefault(name) != nullptr || address.empty())
    return {};
  for (char c : address)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      return {};
  size_t b = name.find_first_not_of(' ');
  if (b == std::string::npos)
    return address;
  const std::string trimmed = name.substr(b, name.find_last_not_of(' ') - b + 1);
  std::string phrase;
  if (!isascii(trimmed)) {
    // Whole characters to a word, words apart by a blank, which decoders drop.
    for (size_t i = 0; i < trimmed.size();) {
      size_t end = i;
      while (end < trimmed.size() && end - i + utf8length(trimmed, end) <= kWordBytes)
        end += utf8length(trimmed, end);
      phrase += (phrase.empty() ? "" : " ") + std::string("=?UTF-8?B?") +
                base64(std::string_view(trimmed).substr(i, end - i)) + "?=";
      i = end;
    }
  } else {
    bool atoms = trimmed.find("=?") == std::string::npos;  // else it would be decoded as a word
    for (char c : trimmed)
      atoms = atoms && (c == ' ' || isatext(static_cast<unsigned char>(c)));
    if (atoms) {
      phrase = trimmed;
    } else {
      phrase = "\"";
      for (char c : trimmed) {
        if (c == '"' || c == '\\')
          phrase += '\\';
        phrase += c;
      }
      phrase += '"';
    }
  }
  return phrase + " <" + address + ">";
}

