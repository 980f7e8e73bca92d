#include "reply.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <utility>

#include "sockstream.h"

namespace {

bool digit(char c) { return isdigit(static_cast<unsigned char>(c)) != 0; }

// The number at the start of a reply, as atoi reads it, but held to the
// range of int instead of overflowing.
int replynumber(const std::string &text) {
  long n = strtol(text.c_str(), nullptr, 10);
  if (n > INT_MAX)
    return INT_MAX;
  if (n < INT_MIN)
    return INT_MIN;
  return static_cast<int>(n);
}

}  // namespace

bool Reply::closing() const { return closingreply(text.data(), text.size()); }

size_t enhancedcode(const std::string &line, size_t at, char cls) {
  if (at >= line.size() || line[at] != cls || !digit(cls))
    return 0;
  size_t j = at + 1;
  for (int part = 0; part < 2; ++part) {
    if (j >= line.size() || line[j] != '.')
      return 0;
    size_t first = ++j;
    while (j < line.size() && digit(line[j]))
      ++j;
    if (j == first || j - first > 3)
      return 0;
  }
  if (j < line.size() && line[j] == '.')
    return 0;  // a fourth part: no code
  return j - at;
}

Reply parsereply(std::string text) {
  Reply r;
  r.code = replynumber(text);
  if (size_t n = text.size() > 4 ? enhancedcode(text, 4, text[0]) : 0)
    r.enhanced = text.substr(4, n);
  r.lines.assign(1, text);
  r.text = std::move(text);
  return r;
}
