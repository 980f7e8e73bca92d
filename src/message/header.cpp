#include "header.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <strings.h>

#include "textinput.h"

namespace {

bool isblank(char c) { return c == ' ' || c == '\t'; }

// The length of the field name of "Name:", or of "Name :" (RFC 5322's
// obsolete form, which some programs still write); 0 for another line.
size_t fieldname(const std::string &line) {
  size_t n = 0;
  while (n < line.size() && line[n] >= 33 && line[n] <= 126 && line[n] != ':')
    ++n;
  size_t colon = n;
  while (colon < line.size() && isblank(line[colon]))
    ++colon;
  return n > 0 && colon < line.size() && line[colon] == ':' ? n : 0;
}

}  // namespace

size_t Header::take(const char *text, size_t len, bool last, bool nul) {
  if (ended_ || toolong_)
    return 0;
  nuls_ = nuls_ || nul;
  size_t at = 0;
  for (;;) {
    // A CR alone ends a line on the wire, so it ends one here too: a field
    // after it must be seen as one.
    const char *cr = static_cast<const char *>(memchr(text + at, '\r', len - at));
    size_t seg = cr != nullptr ? static_cast<size_t>(cr - text) - at : len - at;
    bool ends = cr != nullptr || last;
    if (ends && seg == 0 && current_.empty() && !nuls_) {
      ended_ = true;  // the empty line: the body's from here
      return at;
    }
    if (size_ + current_.size() + seg + (ends ? 2 : 0) > most_) {
      toolong_ = true;
      return at;
    }
    current_.append(text + at, seg);
    if (!ends)
      return len;
    takeline();
    if (cr == nullptr)
      return len;
    at += seg + 1;
    if (at == len && !last)
      return len;
  }
}

// The line a folded one continues: the last one sent, if any.
const Header::Line *Header::above() const {
  for (size_t i = lines_.size(); i-- > 0;)
    if (lines_[i].kind != kNothing)
      return &lines_[i];
  return nullptr;
}

void Header::takeline() {
  Line l{kOther, std::move(current_)};
  current_.clear();
  size_ += l.text.size() + 2;
  const Line *prev = above();
  if (l.text.empty()) {
    l.kind = kNothing;  // only NULs
  } else if (isblank(l.text[0])) {
    if (prev != nullptr && prev->kind != kMboxFrom)
      l.kind = kFold;
  } else if ((l.name = fieldname(l.text)) > 0) {
    l.kind = kField;
  } else if (lines_.empty() && l.text.compare(0, 5, "From ") == 0) {
    l.kind = kMboxFrom;
  }
  nuls_ = false;
  lines_.push_back(std::move(l));
}

void Header::endinput() {
  if (ended_ || toolong_)
    return;
  if (!current_.empty() || nuls_)
    takeline();
  ended_ = true;
}

bool Header::named(size_t i, std::string_view name) const {
  const Line &l = lines_[i];
  return l.kind == kField && l.name == name.size() && strncasecmp(l.text.data(), name.data(), name.size()) == 0;
}

bool Header::has(std::string_view name) const {
  for (size_t i = 0; i < lines_.size(); ++i)
    if (named(i, name))
      return true;
  return false;
}

std::string Header::body(size_t i) const {
  std::string b = lines_[i].text.substr(lines_[i].text.find(':') + 1);
  for (size_t j = i + 1; j < lines_.size() && lines_[j].kind != kField && lines_[j].kind != kOther; ++j)
    if (lines_[j].kind == kFold)
      b += "\n" + lines_[j].text;
  return b;
}

int readheader(FILE *in, Header *header) {
  auto lines = std::make_unique<TextLines>(in);
  lines->passnuls(true);
  const char *piece;
  bool first, last;
  while (!header->ended() && !header->toolong()) {
    long n = lines->view(SIZE_MAX, &piece, &first, &last);
    if (n < 0)
      break;
    header->take(piece, static_cast<size_t>(n), last, lines->nul());
  }
  if (lines->error() != 0) {
    errno = lines->error();
    return -1;
  }
  header->endinput();
  return 0;
}
