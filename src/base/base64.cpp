#include "base64.h"

#include <cstdint>
#include <cstring>

namespace {

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Appends the digits of data to *out, which has room made for them: a
// secret's buffer never grows, so no copy of it is left behind.
void encode(const unsigned char *data, size_t n, std::string *out) {
  std::string &t = *out;
  size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16 | static_cast<uint32_t>(data[i + 1]) << 8 | data[i + 2];
    t += kBase64[v >> 18];
    t += kBase64[(v >> 12) & 63];
    t += kBase64[(v >> 6) & 63];
    t += kBase64[v & 63];
  }
  if (i < n) {
    uint32_t v = static_cast<uint32_t>(data[i]) << 16 | (i + 1 < n ? static_cast<uint32_t>(data[i + 1]) << 8 : 0);
    t += kBase64[v >> 18];
    t += kBase64[(v >> 12) & 63];
    t += i + 1 < n ? kBase64[(v >> 6) & 63] : '=';
    t += '=';
  }
}

// The value of a base64 digit, -1 for any other byte.
int base64value(unsigned char c) {
  const char *at = c != '\0' ? strchr(kBase64, c) : nullptr;
  return at != nullptr ? static_cast<int>(at - kBase64) : -1;
}

}  // namespace

void base64encode(const unsigned char *data, size_t n, Secret *out) {
  out->wipe();
  out->text().reserve((n + 2) / 3 * 4);
  encode(data, n, &out->text());
}

void base64encode(const std::string &data, Secret *out) {
  base64encode(reinterpret_cast<const unsigned char *>(data.data()), data.size(), out);
}

// Strict: whole quads, the alphabet only, '=' only as the last one or two.
bool base64decode(const std::string &text, Secret *out) {
  out->wipe();
  size_t n = text.size();
  if (n % 4 != 0)
    return false;
  size_t pad = 0;
  if (n > 0 && text[n - 1] == '=')
    pad = n > 1 && text[n - 2] == '=' ? 2 : 1;
  std::string &t = out->text();
  t.reserve(n / 4 * 3);
  for (size_t i = 0; i < n; i += 4) {
    uint32_t v = 0;
    for (size_t j = 0; j < 4; ++j) {
      bool padding = i + j >= n - pad;
      int d = padding ? 0 : base64value(static_cast<unsigned char>(text[i + j]));
      if (d < 0) {
        out->wipe();
        return false;
      }
      v = v << 6 | static_cast<uint32_t>(d);
    }
    t += static_cast<char>(v >> 16);
    t += static_cast<char>((v >> 8) & 0xff);
    t += static_cast<char>(v & 0xff);
  }
  t.resize(t.size() - pad);
  return true;
}

std::string base64(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  encode(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(), &out);
  return out;
}
