/*
 * Fills in printf-style formats, into a string or onto a stream, and words an out-of-memory error
 * without throwing.
 */
#include "texts.h"

#include <cstdarg>
#include <cstdio>
#include <vector>

std::string formatted(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  // The measuring pass uses up args, so the writing pass needs its own copy.
  va_copy(again, args);
  int n = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string out;
  if (n > 0) {
    // Room for the NUL too: "abc" gives n = 3 and a buffer of 4.
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    vsnprintf(buf.data(), buf.size(), format, again);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(again);
  return out;
}

void transcript(FILE *to, const char *format, ...) {
  if (to == nullptr)
    return;
  va_list args;
  va_start(args, format);
  vfprintf(to, format, args);
  va_end(args);
}

void outofmemory(const std::string &where, std::string *error) {
  try {
    *error = where.empty() ? "out of memory" : where + ": out of memory";
  } catch (...) {
    // Building the text may itself run out of memory; clear() allocates nothing.
    error->clear();
  }
}

void sendmailsay(const char *format, ...) {
  va_list args;
  va_start(args, format);
  fputs(text::kSmPrefix, stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
}
