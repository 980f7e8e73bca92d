#include "textinput.h"

#include <cerrno>
#include <cstring>

bool TextLines::fill() {
  if (done_)
    return false;
  pos_ = 0;
  len_ = fread(block_, 1, sizeof block_, in_);
  if (len_ > 0)
    return true;
  done_ = true;
  if (ferror(in_))
    error_ = errno != 0 ? errno : EIO;
  return false;
}

long TextLines::next(char *buf, size_t cap, bool *first, bool *last) {
  *first = !midline_;
  *last = false;
  if (!midline_) {
    if (!available())
      return -1;
    midline_ = true;
  }
  size_t n = 0;
  while (n + 1 < cap) {
    if (!available()) {
      *last = true;  // the input ended inside the line
      break;
    }
    const char *p = block_ + pos_;
    size_t room = len_ - pos_;
    if (room > cap - 1 - n)
      room = cap - 1 - n;
    const char *lf = static_cast<const char *>(memchr(p, '\n', room));
    size_t seg = lf != nullptr ? static_cast<size_t>(lf - p) : room;
    if (const char *nul = static_cast<const char *>(memchr(p, '\0', seg))) {
      // The text ends here; the rest of the line is dropped.
      size_t keep = static_cast<size_t>(nul - p);
      memcpy(buf + n, p, keep);
      n += keep;
      pos_ += keep;
      while (available()) {
        const char *end = static_cast<const char *>(memchr(block_ + pos_, '\n', len_ - pos_));
        if (end != nullptr) {
          pos_ = static_cast<size_t>(end - block_) + 1;
          break;
        }
        pos_ = len_;
      }
      *last = true;
      break;
    }
    memcpy(buf + n, p, seg);
    n += seg;
    pos_ += seg;
    if (lf != nullptr) {
      ++pos_;
      if (n > 0 && buf[n - 1] == '\r')
        --n;  // part of the line end
      *last = true;
      break;
    }
    // A CR last in what was taken belongs to the line end if a LF follows.
    if (n > 0 && buf[n - 1] == '\r' && available() && block_[pos_] == '\n') {
      ++pos_;
      --n;
      *last = true;
      break;
    }
  }
  if (cap > 0)
    buf[n] = '\0';
  if (*last)
    midline_ = false;
  return static_cast<long>(n);
}
