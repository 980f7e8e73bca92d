// The aliases file in the format of the common Unix submitter's `aliases`
// keyword: local recipients (those without an @) mapped to addresses.
//
//   # a comment runs from # to the end of its line
//   ops: a#b@example.org   # a '#' inside a word is part of it
//   root: admin@example.org, "ops team"@example.org
//   postmaster: root
//   default: me@example.org
//
// One alias a line: its name, a colon, and an RFC 5322 address list (so
// commas inside quotes and comments in parentheses are what they are
// there). Names are matched without regard to case and given once each.
// A name that is not listed is mapped by the alias `default`, and kept
// as it is where there is none.
//
// As that submitter does, an address without an @ that names an alias is
// expanded in turn, to any depth. Where this differs from it: such a
// name that is not listed is kept as it is rather than mapped by
// `default` again, a name that leads back to itself is kept as it is
// (the local mailbox, as in the system's aliases files) rather than being
// an error, and each address is given once.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

struct Alias {
  std::string name;  // as written
  int line = 0;
  std::vector<std::string> addresses;  // at least one, in order
};

struct Aliases {
  std::string path;
  std::vector<Alias> entries;  // in file order
  std::unordered_map<std::string, size_t> index;  // name in lower case -> entry
  int defaultalias = -1;  // the entry named `default`, or -1
};

// Parses the text of an aliases file named path (used in messages).
// 0; or -1 with *error set to "PATH:LINE: what is wrong".
int parsealiases(const std::string &path, const std::string &text, Aliases *aliases, std::string *error);

// Reads and parses the file, a regular file of at most 1 MiB that passes
// opentrusted (trust.h); -1 with *error set ("PATH: what is wrong", with
// the system's reason where there is one), also when it is missing or
// unreadable.
int readaliases(const std::string &path, Aliases *aliases, std::string *error);

// Appends what recipient stands for: itself when it holds an @; else the
// expansion of its alias, of `default` where it has none, or itself where
// there is neither. At least one address; 0, or -1 when memory ran out
// (*out as it was).
int expand(const Aliases &aliases, const std::string &recipient, std::vector<std::string> *out);
