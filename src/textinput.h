// Line input from a byte stream with the rules of a text-mode stream:
// a CR right before a LF belongs to the line end, a CR elsewhere stays.
// Lines of any length are delivered in pieces, so none is ever split into
// two lines and memory does not grow with the line. The stream is read in
// large blocks: one reader takes the stream to its end.
#pragma once

#include <cstddef>
#include <cstdio>

class TextLines {
 public:
  explicit TextLines(FILE *in) : in_(in) {}
  TextLines(const TextLines &) = delete;
  TextLines &operator=(const TextLines &) = delete;

  // Reads the next piece of the current line into buf (at most cap - 1
  // characters, NUL-terminated) and returns its length, or -1 when the input
  // holds no further line. *first says the piece starts a line, *last that it
  // ends one. A NUL byte ends the line's text; the rest up to the LF is
  // dropped.
  long next(char *buf, size_t cap, bool *first, bool *last);

  // The same without a copy: *piece points into the reader's own buffer, at
  // most max bytes, valid until the next call. It may hold NUL bytes no
  // more: a NUL ends the piece and the line.
  long view(size_t max, const char **piece, bool *first, bool *last);
  // Whether the last piece of view() is known to hold no CR.
  bool plain() const { return plain_; }

  // The errno of a failed read, 0 while none failed: the end of the input
  // is then not the end of the text.
  int error() const { return error_; }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;

  static constexpr size_t kUnknown = static_cast<size_t>(-1);

  bool fill();  // false at the end of the input or after a failed read
  // The index of the next c in the block from pos_ on (len_ when none),
  // found once and kept in *cached until passed.
  size_t upto(size_t *cached, char c);
  bool available() { return pos_ < len_ || fill(); }

  FILE *in_;
  bool midline_ = false;
  bool done_ = false;
  bool skipping_ = false;  // after a NUL: the rest of the line is dropped
  bool pendingcr_ = false;  // a CR was the last byte of the previous block
  bool plain_ = false;
  size_t nextnul_ = kUnknown, nextcr_ = kUnknown;
  int error_ = 0;
  size_t pos_ = 0, len_ = 0;
  char block_[kBlockSize];
};
