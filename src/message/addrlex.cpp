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
  if (c == '"')
    return quoted(token);
  if (c == '[')
    return literal(token);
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
      continue;
    }
    if (c == '\r' || c == '\n') {
      if (!linebreak())
        return false;
      continue;
    }
    if (c != '(')
      return true;
    size_t depth = 0;
    do {
      if (i_ >= s_.size())
        return fail("unbalanced parentheses");
      c = s_[i_];
      if (c == '\r' || c == '\n') {
        if (!linebreak())
          return false;
        continue;
      }
      ++i_;
      if (c == '(')
        ++depth;
      else if (c == ')')
        --depth;
      else if (c == '\\' && i_ < s_.size() && s_[i_] != '\r' && s_[i_] != '\n')
        ++i_;  // a quoted pair: the next byte is text
    } while (depth > 0);
  }
}

// A quoted string's content, its quoted pairs undone; a fold inside
// leaves its white space.
bool Lexer::quoted(Token *token) {
  ++i_;
  for (;;) {
    if (i_ >= s_.size())
      return fail("a quoted string without its closing quote");
    char c = s_[i_];
    if (c == '"') {
      ++i_;
      break;
    }
    if (c == '\r' || c == '\n') {
      if (!linebreak())
        return false;
      continue;
    }
    if (c == '\\') {
      if (++i_ >= s_.size())
        return fail("a quoted string without its closing quote");
      c = s_[i_];
      if (c == '\r' || c == '\n')
        continue;
    } else if (iscontrol(c) && c != '\t') {
      return fail("a control character in a quoted string");
    }
    token->text += c;
    ++i_;
  }
  token->kind = Kind::Quoted;
  return true;
}

// A domain literal without its white space, which RCPT TO cannot carry;
// nor can it carry [, ] or \ inside, quoted or not.
bool Lexer::literal(Token *token) {
  token->text = "[";
  ++i_;
  for (;;) {
    if (i_ >= s_.size())
      return fail("a domain literal without its closing ]");
    char c = s_[i_];
    if (c == ']') {
      ++i_;
      break;
    }
    if (c == '\r' || c == '\n') {
      if (!linebreak())
        return false;
      continue;
    }
    if (iswsp(c)) {
      ++i_;
      continue;
    }
    if (c == '\\') {
      if (++i_ >= s_.size())
        return fail("a domain literal without its closing ]");
      c = s_[i_];
      if (c == '\r' || c == '\n')
        continue;
    }
    if (c == '[' || c == ']' || c == '\\')
      return fail("a [, ] or \\ inside a domain literal");
    if (iscontrol(c))
      return fail("a control character in a domain literal");
    token->text += c;
    ++i_;
  }
  token->text += ']';
  token->kind = Kind::Literal;
  return true;
}

}  // namespace rfc5322
