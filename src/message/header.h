// A message's header as every part that uses it reads it: the text writer
// completing it, sendmail -t taking its recipients.
//
// The header area is everything before the first empty line (empty, or
// only a CR; a CR alone ends a line, as on the wire). In it a line is a
// field ("Name:" or "Name :"), more of the line above when it starts with
// a blank, or another line, kept as it is; fields after such a line are
// fields still. A first line "From ..." that is no field (an mbox
// separator, as git format-patch writes) goes from what is sent. A NUL
// byte ends nothing here: it is dropped, and a line that held nothing
// else is no empty line but goes too.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

// The area is held up to this many bytes, each line end counted as CR LF.
inline constexpr size_t kHeaderBlockMax = 1024 * 1024;

class Header {
 public:
  // most: the bytes held at most (a block already in memory may be whole).
  explicit Header(size_t most = kHeaderBlockMax) : most_(most) {}

  enum Kind {
    kField,     // starts a field
    kFold,      // more of the field or line above
    kOther,     // not a field: kept as it is
    kMboxFrom,  // the leading "From " line: not sent
    kNothing,   // held only NULs: not sent
  };
  struct Line {
    Kind kind;
    std::string text;  // without its line end or NULs
    size_t name = 0;   // a field's name length
  };

  // Takes the next piece of input as TextLines gives it with passnuls on
  // (nul: a NUL passed over). Returns how many of its bytes belong to the
  // area: once ended() the rest, from the empty line on, is the body's.
  // Past kHeaderBlockMax nothing more is taken (toolong()): what was is in
  // lines() and partial().
  size_t take(const char *text, size_t len, bool last, bool nul);
  // The input ended: an area without its empty line is all of it.
  void endinput();

  bool ended() const { return ended_; }
  bool toolong() const { return toolong_; }
  const std::vector<Line> &lines() const { return lines_; }
  // The line being read when taking stopped, NULs dropped.
  const std::string &partial() const { return current_; }

  // Whether line i starts a field of this name (without regard to case),
  // and whether the area has one.
  bool named(size_t i, std::string_view name) const;
  bool has(std::string_view name) const;
  // The body of the field that line i starts, its folded lines joined by LF.
  std::string body(size_t i) const;

 private:
  void takeline();
  const Line *above() const;

  size_t most_;
  std::vector<Line> lines_;
  std::string current_;
  bool nuls_ = false;  // the line being read held a NUL
  size_t size_ = 0;    // of the lines taken
  bool ended_ = false, toolong_ = false;
};

// The header area of in, read from where it stands with a TextLines of its
// own, until the area ends or is too long: 0, or -1 when reading failed
// (errno says why).
int readheader(FILE *in, Header *header);
