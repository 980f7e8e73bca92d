// The tokens of an RFC 5322 field body, for the address-list parser.
#pragma once

#include <string>
#include <string_view>

namespace rfc5322 {

enum class Kind { End, Atom, Quoted, Literal, Special };

struct Token {
  Kind kind = Kind::End;
  char special = 0;  // one of <>@,;:. for Special
  std::string text;  // an atom as written, a quoted string's content, a domain literal with its []
};

// The tokens of a field body, with white space, folding and comments
// (nested to any depth: counted, not recursed into) between them dropped.
class Lexer {
 public:
  explicit Lexer(std::string_view body) : s_(body) {}
  // The next token into *token (Kind::End at the end); false with error() set
  // at what starts no token.
  bool next(Token *token);
  const std::string &error() const { return error_; }

 private:
  bool fail(std::string what);
  bool linebreak();
  bool skipcfws();
  // At the byte that opens a quoted string or a domain literal, that token
  // into *token; at one that opens a comment (token nullptr), passes over it.
  bool delimited(Token *token);

  std::string_view s_;
  size_t i_ = 0;
  std::string error_;
};

// A control character (below 32, or 127).
bool iscontrol(char c);
// A dot-atom: atext (bytes past ASCII too) between single dots.
bool isdotatom(const std::string &text);
// What is wrong at a byte that starts no token: the byte itself where it
// can be shown, never more of the input.
std::string unexpected(char c);

}  // namespace rfc5322
