// Which account of a configuration file a run uses, and the sender it gives.
#pragma once

#include <string>

#include "config.h"

// The account for sender (may be empty: no -f): the first in file order whose
// `from` equals it without regard to case, or is a pattern that it matches
// (as fnmatch, without regard to case), else the default account. Null with
// *error set when there is none, when the chosen account is unusable (the
// first of its `unusable` lines), or when an account before any match has a
// from that is not known.
const Account *chooseaccount(const Config &config, const std::string &sender, std::string *error);

// The account of that name, as chooseaccount would give it.
const Account *accountnamed(const Config &config, const std::string &name, std::string *error);

// Whether from is a pattern: it holds *, ? or [.
bool frompattern(const std::string &from);

// The sender that account gives a run without one: its from ("" for none).
// -1 with *error set when that is a pattern, which stands for many senders
// and so for none.
int ownsender(const Config &config, const Account &account, std::string *sender, std::string *error);
