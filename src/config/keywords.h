// The keywords of a configuration file: for each, what its line does, and
// for a setting how its value is checked, stored and inherited.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "accountsettings.h"

inline constexpr char kFrom[] = "from";

enum class Kind {
  kStructure,    // defaults, account
  kSetting,      // stored in Account; inherited
  kIgnored,      // logging or message rewriting: one warning
  kUnsupported,  // changes how mail travels: an error for the account used
};

struct Keyword {
  const char *name;
  Kind kind;
  std::string (*set)(const std::string &value, Account *account) = nullptr;
  void (*copy)(const Account &from, Account *to) = nullptr;
  // For kUnsupported: the argument that asks for what send does anyway,
  // which makes the line merely ignored.
  const char *fine = nullptr;
  bool optional = false;  // a setting that may stand alone (on/off: on)
  bool secret = false;    // its argument is a secret, or makes one
  const char *names = nullptr;  // the letters of the %-names its value may hold
  bool unused = false;  // a setting neither program uses: in Config::ignored too
};

// One row for each keyword, in a fixed order (a row's index names it).
extern const std::span<const Keyword> kKeywords;

// What is wrong with a word that is no keyword: "unknown keyword 'WORD'",
// quoted so that no secret run into it shows, and the keyword it may have
// meant.
std::string unknownkeyword(std::string_view word);

// A leading "~/" becomes "$HOME/"; anything else is returned unchanged.
std::string expandhome(const std::string &path);
