#include "addrlex.h"

#include <cstring>
#include <utility>

#include "ascii.h"

namespace rfc5322 {

namespace {

bool iswsp(char c) { return c == ' ' || c == '\t'; }

// RFC 5322 atext, and any byte past ASCII (RFC 6532).
bool isutf8atext(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u >= 128 || isatext(u);
}

// What is wrong with byte c inside a quoted string (paired: from a quoted
// pair), or nullptr.
const char *badqtext(char c, bool paired) {
  return !paired && iscontrol(c) && c != '\t' ? "a control character in a quoted string" : nullptr;
}

// RCPT TO can carry neither a domain literal's white space nor a bracket
// or a backslash inside it, quoted or not.
const char *baddtext(char c, bool) {
  if (c == '[' || c == ']' || c == '\\')
    return "a [, ] or \\ inside a domain literal";
  return iscontrol(c) ? "a control character in a domain literal" : nullptr;
}

const char *badctext(char, bool) { return nullptr; }

// The runs that RFC 5322 delimits: a quoted string and a domain literal are
// tokens, a comment is passed over.
struct Delimited {
  char open, close;
  Kind kind;
  const char *unclosed;  // the error where the input ends first
  bool framed = false;   // the delimiters stay in the token's text
  bool nests = false;    // comments hold comments
  bool dropswsp = false;  // white space is passed over, not kept
  const char *(*bad)(char c, bool paired);
};

constexpr Delimited kDelimited[] = {
    {.open = '"', .close = '"', .kind = Kind::Quoted, .unclosed = "a quoted string without its closing quote",
     .bad = badqtext},
    {.open = '[', .close = ']', .kind = Kind::Literal, .unclosed = "a domain literal without its closing ]",
     .framed = true, .dropswsp = true, .bad = baddtext},
    {.open = '(', .close = ')', .kind = Kind::End, .unclosed = "unbalanced parentheses", .nests = true,
     .bad = badctext},
};

}  // namespace

bool iscontrol(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  return u < 32 || u == 127;
}

bool isdotatom(const std::string &text) {
  if (text.empty() || text.front() == '.' || text.back() == '.' || text.find("..") != std::string::npos)
    return false;
  for (char c : text)
    if (c != '.' && !isutf8atext(c))
      return false;
  return true;
}

std::string unexpected(char c) {
  if (iscontrol(c))
    return "a control character";
  if (static_cast<unsigned char>(c) >= 128)
    return "unexpected byte";
  return std::string("unexpected '") + c + "'";
}

bool Lexer::next(Token *token) {
  if (!skipcfws())
    return false;
  token->text.clear();
  token->special = 0;
  if (i_ >= s_.size()) {
    token->kind = Kind::End;
    return true;
  }
  char c = s_[i_];
  if (isutf8atext(c)) {
    size_t begin = i_;
    while (i_ < s_.size() && isutf8atext(s_[i_]))
      ++i_;
    token->kind = Kind::Atom;
    token->text.assign(s_.substr(begin, i_ - begin));
    return true;
  }
  if (c == '"' || c == '[')
    return delimited(token);
  if (c != '\0' && strchr("<>@,;:.", c) != nullptr) {
    ++i_;
    token->kind = Kind::Special;
    token->special = c;
    return true;
  }
  if (c == ')')
    return fail("unbalanced parentheses");
  return fail(unexpected(c));
}

bool Lexer::fail(std::string what) {
  error_ = std::move(what);
  return false;
}

// At a CR or LF: a line break that folds the field (white space follows)
// or ends it is passed over, leaving the white space.
bool Lexer::linebreak() {
  size_t j = i_;
  if (s_[j] == '\r') {
    if (j + 1 >= s_.size() || s_[j + 1] != '\n')
      return fail("a CR alone");
    ++j;
  }
  ++j;
  if (j < s_.size() && !iswsp(s_[j]))
    return fail("a line break that does not fold the field");
  i_ = j;
  return true;
}

bool Lexer::skipcfws() {
  for (;;) {
    if (i_ >= s_.size())
      return true;
    char c = s_[i_];
    if (iswsp(c)) {
      ++i_;
    } else if (c == '\r' || c == '\n') {
      if (!linebreak())
        return false;
    } else if (c != '(') {
      return true;
    } else if (!delimited(nullptr)) {
      return false;
    }
  }
}

// One scan for the three delimited runs: a byte past a backslash is text
// (a quoted pair), and a fold inside leaves its white space.
bool Lexer::delimited(Token *token) {
  const Delimited *form = kDelimited;
  while (form->open != s_[i_])
    ++form;
  if (form->framed)
    token->text += form->open;
  ++i_;
  for (size_t depth = 1;;) {
    if (i_ >= s_.size())
      return fail(form->unclosed);
    char c = s_[i_];
    if (c == '\r' || c == '\n') {
      if (!linebreak())
        return false;
      continue;
    }
    bool paired = c == '\\';
    if (paired) {
      if (++i_ >= s_.size())
        return fail(form->unclosed);
      c = s_[i_];
      if (c == '\r' || c == '\n')
        continue;  // the backslash before a line break stands for nothing
    } else if (c == form->close && --depth == 0) {
      ++i_;
      break;
    } else if (form->nests && c == form->open) {
      ++depth;
    } else if (form->dropswsp && iswsp(c)) {
      ++i_;
      continue;
    }
    if (const char *why = form->bad(c, paired))
      return fail(why);
    if (token != nullptr)
      token->text += c;
    ++i_;
  }
  if (token != nullptr) {
    if (form->framed)
      token->text += form->close;
    token->kind = form->kind;
  }
  return true;
}

}  // namespace rfc5322
