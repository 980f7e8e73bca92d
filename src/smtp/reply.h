// A reply of the relay as a value: its code, its enhanced code and its
// lines, and the judgements made of it. The link's reader gives it; every
// judgement of a reply reads it here.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

struct Reply {
  // The number at its start, as strtol reads it, held to the range of int;
  // 0 when it has none.
  int code = 0;
  // The enhanced status code after the code on its first line (RFC 2034,
  // 3463), as "5.1.1"; "" when it has none or a malformed one.
  std::string enhanced;
  // As the transcript, the bags and the logs show it: the first line and
  // each continuation line's text after it, joined, cut to the reader's size.
  std::string text;
  // Each line as read, without its line end.
  std::vector<std::string> lines;

  // A reply's class is its first character (RFC 5321 4.2.1), as judged of
  // a code however malformed.
  bool positive() const { return cls() == '2'; }      // 2xx: done
  bool intermediate() const { return cls() == '3'; }  // 3xx: more is wanted
  bool transient() const { return cls() == '4'; }     // 4xx: refused for now
  bool permanent() const { return cls() == '5'; }     // 5xx: refused for good
  // The relay closing the session (RFC 5321 3.8): 421, the same three
  // characters that the stream finds waiting unasked (closingreply).
  bool closing() const;
  bool goahead() const { return starts("354"); }    // the text may follow DATA
  bool challenge() const { return starts("334"); }  // AUTH goes on
  bool toomany() const { return starts("452"); }    // too many recipients for one transaction (RFC 5321 4.5.3.1.10)
  // Its class: the first character, NUL for an empty reply.
  char cls() const { return text.empty() ? '\0' : text[0]; }
  // Whether its text begins with the three characters of a code.
  bool starts(const char *three) const { return text.compare(0, 3, three) == 0; }
};

// The reply that text (one line, or the joined text of several) holds:
// its code and enhanced code, text as it is, and it as its one line.
Reply parsereply(std::string text);

// The length of an enhanced status code of class cls at line[at] (RFC
// 3463): the class, then two parts of 1 to 3 digits after a '.' each, not
// followed by another '.'; 0 when there is none.
size_t enhancedcode(const std::string &line, size_t at, char cls);
