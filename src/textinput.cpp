#include "textinput.h"

#include <cerrno>

int TextLines::get() {
  int c = getc_unlocked(in_);
  if (c == EOF && error_ == 0 && ferror(in_))
    error_ = errno != 0 ? errno : EIO;
  return c;
}

long TextLines::next(char *buf, size_t cap, bool *first, bool *last) {
  *first = !midline_;
  *last = false;
  if (!midline_) {
    int c = get();
    if (c == EOF)
      return -1;
    ungetc(c, in_);
    midline_ = true;
  }
  size_t n = 0;
  while (n + 1 < cap) {
    int c = get();
    if (c == '\r') {
      int after = get();
      if (after == '\n')
        c = '\n';
      else if (after != EOF)
        ungetc(after, in_);
    }
    if (c == EOF || c == '\n') {
      *last = true;
      break;
    }
    if (c == '\0') {
      // The text ends here; skip to the end of the line.
      do
        c = get();
      while (c != EOF && c != '\n');
      *last = true;
      break;
    }
    buf[n++] = static_cast<char>(c);
  }
  if (cap > 0)
    buf[n] = '\0';
  if (*last)
    midline_ = false;
  return static_cast<long>(n);
}
