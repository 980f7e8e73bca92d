// Line input from a byte stream with the rules of a text-mode stream:
// a CR right before a LF belongs to the line end, a CR elsewhere stays.
// Lines of any length are delivered in pieces, so none is ever split into
// two lines and memory does not grow with the line.
#pragma once

#include <cstddef>
#include <cstdio>

class TextLines {
 public:
  explicit TextLines(FILE *in) : in_(in) {}

  // Reads the next piece of the current line into buf (at most cap - 1
  // characters, NUL-terminated) and returns its length, or -1 when the input
  // holds no further line. *first says the piece starts a line, *last that it
  // ends one. A NUL byte ends the line's text; the rest up to the LF is
  // dropped.
  long next(char *buf, size_t cap, bool *first, bool *last);

  // The errno of a failed read, 0 while none failed: the end of the input
  // is then not the end of the text.
  int error() const { return error_; }

 private:
  FILE *in_;
  int get();

  bool midline_ = false;
  int error_ = 0;
};
