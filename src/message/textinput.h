// Line input from a byte stream with the rules of a text-mode stream:
// a CR right before a LF belongs to the line end, a CR elsewhere stays.
// Lines of any length are delivered in pieces, so none is ever split into
// two lines and memory does not grow with the line. The stream is read in
// large blocks: one reader takes the stream to its end. Should a file
// shrink meanwhile, the reader fails with EIO rather than pass off a
// shorter text as whole.
#pragma once

#include <cstddef>
#include <cstdio>

class TextLines {
 public:
  explicit TextLines(FILE *in) : in_(in) {}
  TextLines(const TextLines &) = delete;
  TextLines &operator=(const TextLines &) = delete;

  // Gives the next piece of the current line and returns its length, or -1
  // when the input holds no further line: *piece points into the reader's
  // own buffer, at most max bytes, valid until the next call. *first says
  // the piece starts a line, *last that it ends one. A NUL byte ends the
  // piece and the line; the rest up to the LF is dropped.
  long view(size_t max, const char **piece, bool *first, bool *last);
  // Whether the last piece of view() is known to hold no CR.
  bool plain() const { return plain_; }
  // While on (a message's header), a NUL ends the piece but not the line:
  // it is passed over as a piece of its own without bytes, for which nul()
  // is true, and the line goes on.
  void passnuls(bool on) { passnuls_ = on; }
  bool nul() const { return nul_; }

  // The common case in bulk: whole lines from the current block, as long as
  // they hold no NUL and no CR but that of a CR LF end, each given to
  // online(text, len) without its line end. Whatever else comes is left for
  // view(). Returns the number of lines taken.
  template <class F>
  size_t wholelines(F &&online);

  // The errno of a failed read, 0 while none failed: the end of the input
  // is then not the end of the text.
  int error() const { return error_; }

 private:
  static constexpr size_t kBlockSize = 64 * 1024;
  static constexpr size_t kUnknown = static_cast<size_t>(-1);
  bool fill();  // false at the end of the input or after a failed read
  void measure();
  bool shrank() const;
  // The index of the next c in the block from pos_ on (len_ when none),
  // found once and kept in *cached until passed.
  size_t upto(size_t *cached, char c) {
    if (*cached != kUnknown && *cached >= pos_)
      return *cached;
    return find(cached, c);
  }
  size_t find(size_t *cached, char c);
  void skipline();  // the rest of a line after a NUL
  long afterpendingcr(const char **piece, bool *last);
  // view's piece up to the NUL at nul, inside the line: with passnuls_ the
  // NUL is a piece of its own next (nul_ set), else the line ends there and
  // its rest is skipped. The piece's length.
  long tonul(size_t nul, bool *last);
  // view's piece of the seg bytes at pos_, which reach the line's LF when
  // lf: its length without a CR of the line end (a CR that ends the block
  // waits for the next one).
  long toend(size_t seg, bool lf, bool *last);
  bool available() { return pos_ < len_ || fill(); }

  FILE *in_;
  bool midline_ = false;
  bool done_ = false;
  bool skipping_ = false;  // after a NUL: the rest of the line is dropped
  bool pendingcr_ = false;  // a CR was the last byte of the previous block
  bool plain_ = false;
  bool passnuls_ = false, nul_ = false;
  size_t nextnul_ = kUnknown, nextcr_ = kUnknown;
  int error_ = 0;
  size_t pos_ = 0, len_ = 0;
  bool measured_ = false;
  // For a file: its size when first seen, and how far it has been read.
  long long fileend_ = -1, readto_ = 0;
  char block_[kBlockSize];
};

template <class F>
size_t TextLines::wholelines(F &&online) {
  if (skipping_ || pendingcr_ || midline_)
    return 0;
  // In locals: the caller's writes through char pointers could otherwise
  // alias the members, and they would be reloaded for every line.
  size_t pos = pos_, len = len_, count = 0;
  size_t nul = upto(&nextnul_, '\0'), cr = upto(&nextcr_, '\r');
  while (pos < len) {
    const char *p = block_ + pos;
    const void *lf = __builtin_memchr(p, '\n', len - pos);
    if (lf == nullptr)
      break;
    size_t end = static_cast<size_t>(static_cast<const char *>(lf) - block_);
    size_t seg = end - pos;
    if (nul < end || cr < end) {
      if (nul < end || cr + 1 != end)
        break;  // a NUL, or a CR inside the line
      --seg;  // the CR of a CR LF end
      pos_ = end + 1;
      cr = find(&nextcr_, '\r');
    }
    online(p, seg);
    pos = end + 1;
    ++count;
  }
  pos_ = pos;
  return count;
}
