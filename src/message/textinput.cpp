#include "textinput.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

// For a regular file read from where its descriptor stands: its size now,
// so that a file cut short while it is read is not passed off as whole.
void TextLines::measure() {
  measured_ = true;
  int fd = fileno(in_);
  struct stat st;
  off_t at = ftello(in_);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || at < 0 || lseek(fd, 0, SEEK_CUR) != at)
    return;  // not a file, or the stream has read ahead
  fileend_ = static_cast<long long>(st.st_size);
  readto_ = static_cast<long long>(at);
}

// Ended short of the size it had: cut short while being read, or merely
// a file whose size says nothing (as some in /sys)?
bool TextLines::shrank() const {
  struct stat st;
  return fstat(fileno(in_), &st) == 0 && st.st_size < fileend_;
}

bool TextLines::fill() {
  if (done_)
    return false;
  pos_ = len_ = 0;
  nextnul_ = nextcr_ = kUnknown;
  if (!measured_)
    measure();
  len_ = fread(block_, 1, sizeof block_, in_);
  readto_ += static_cast<long long>(len_);
  if (len_ > 0)
    return true;
  done_ = true;
  if (ferror(in_))
    error_ = errno != 0 ? errno : EIO;
  else if (readto_ < fileend_ && shrank())
    error_ = EIO;
  return false;
}

size_t TextLines::find(size_t *cached, char c) {
  const void *at = memchr(block_ + pos_, c, len_ - pos_);
  *cached = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - block_) : len_;
  return *cached;
}

void TextLines::skipline() {
  skipping_ = false;
  while (available()) {
    const char *end = static_cast<const char *>(memchr(block_ + pos_, '\n', len_ - pos_));
    if (end != nullptr) {
      pos_ = static_cast<size_t>(end - block_) + 1;
      break;
    }
    pos_ = len_;
  }
}

// A CR ended the last block: part of the line end if a LF follows, else a
// piece of its own.
long TextLines::afterpendingcr(const char **piece, bool *last) {
  static const char kCR = '\r';
  pendingcr_ = false;
  if (available() && block_[pos_] == '\n') {
    ++pos_;
    midline_ = false;
    *last = true;
    *piece = block_ + pos_;
    return 0;
  }
  *piece = &kCR;
  return 1;
}

long TextLines::view(size_t max, const char **piece, bool *first, bool *last) {
  plain_ = nul_ = false;
  if (skipping_)
    skipline();
  *first = !midline_;
  *last = false;
  if (pendingcr_)
    return afterpendingcr(piece, last);
  if (!available()) {
    if (!midline_)
      return -1;
    midline_ = false;  // the input ended inside the line
    *last = true;
    *piece = block_ + pos_;
    return 0;
  }
  midline_ = true;
  const char *p = block_ + pos_;
  size_t room = len_ - pos_;
  if (room > max)
    room = max;
  const char *lf = static_cast<const char *>(memchr(p, '\n', room));
  size_t seg = lf != nullptr ? static_cast<size_t>(lf - p) : room;
  *piece = p;
  // NUL and CR bytes are rare: where each next one stands is kept, so a
  // line is scanned for its LF alone.
  size_t nul = upto(&nextnul_, '\0');
  if (nul < pos_ + seg)
    return tonul(nul, last);
  return toend(seg, lf != nullptr, last);
}

long TextLines::tonul(size_t nul, bool *last) {
  if (passnuls_ && nul == pos_) {
    ++pos_;
    nul_ = true;
    return 0;
  }
  size_t seg = nul - pos_;
  pos_ += seg;
  if (passnuls_)
    return static_cast<long>(seg);  // the NUL is passed over by the next call
  skipping_ = true;
  midline_ = false;
  *last = true;
  return static_cast<long>(seg);
}

long TextLines::toend(size_t seg, bool lf, bool *last) {
  const char *p = block_ + pos_;
  size_t start = pos_;
  size_t cr = upto(&nextcr_, '\r');
  pos_ += seg;
  if (lf) {
    ++pos_;
    midline_ = false;
    *last = true;
    if (seg > 0 && p[seg - 1] == '\r')
      --seg;  // part of the line end
  } else if (seg > 0 && p[seg - 1] == '\r') {
    if (pos_ < len_) {
      if (block_[pos_] == '\n') {  // CR LF inside the block
        ++pos_;
        midline_ = false;
        *last = true;
      } else {
        return static_cast<long>(seg);
      }
    } else {
      pendingcr_ = true;  // decided once the next block is in
    }
    --seg;
  }
  plain_ = cr >= start + seg;  // the CR of a line end is not in the piece
  return static_cast<long>(seg);
}
