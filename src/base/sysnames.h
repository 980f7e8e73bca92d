// The names of the system that a configuration file may use: %U, %H, %C
// and %M, and their substitution into a value.
#pragma once

#include <string>

// What %U, %H, %C and %M stand for in from (all four) and domain (%H, %C
// and %M), as in the common submitter's files: each with the reason it is
// missing (then its text is empty and the line that uses it makes its
// account unusable).
struct Name {
  std::string text, why;
};
struct Names {
  Name user;       // %U
  Name host;       // %H
  Name canonical;  // %C
  Name mailname;   // %M
};
// The names a file uses (Config::names), one bit each.
inline constexpr unsigned kNameUser = 1, kNameHost = 2, kNameCanonical = 4, kNameMailname = 8;

// The names in which from the system, the others empty: %U is $USER, else
// $LOGNAME, else the login name of the effective user; %H is $HOSTNAME,
// else the host's name (gethostname); %C is the canonical name of %H
// (getaddrinfo), else %H; %M is the first line of /etc/mailname. An empty
// variable counts as unset.
Names systemnames(unsigned which);

// value with each %X of letters replaced by its name into *out; any other
// % stays as it is (the common submitter has no %%), and a name is not
// searched again. Returns the names used (kNameUser...); *missing gets the
// first of them that is missing, as "%M: why".
unsigned substitute(const std::string &value, const char *letters, const Names &names, std::string *out,
                    std::string *missing);
