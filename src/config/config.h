// The configuration file named by -CPATH: accounts of relay settings in the
// syntax of the common Unix submitter's files, so that users can reuse theirs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "accountsettings.h"
#include "sysnames.h"

struct Config {
  std::string path;
  std::vector<Account> accounts;  // in file order
  int defaultaccount = -1;        // index of the account named "default", or -1
  unsigned names = 0;             // the names (kNameUser...) that its values use
  // Keywords that only concern logging or rewriting the message, in the
  // order first seen, each once: ignored with one warning. aliases is among
  // them though its file is stored: a front end that maps aliases leaves it
  // out of its warning.
  std::vector<std::string> ignored;
  // The file's permission bits and owner (readconfig), and whether it holds
  // a password anywhere: such a file must be its owner's alone.
  unsigned mode = 0;
  unsigned uid = 0;
  bool holdspassword = false;

  Config() = default;
  Config(Config &&) = default;
  Config &operator=(Config &&) = default;
  ~Config();
};

// Parses the text of a configuration file named path (used in messages),
// with names for the substitutions. A value must pass its checks as written
// and once its names are in. 0 on success; -1 with *error set to
// "PATH:LINE: what is wrong".
int parseconfig(const std::string &path, const std::string &text, const Names &names, Config *config,
                std::string *error);

// Reads and parses the file, with the system's names for those it uses;
// -1 with *error set, also for a missing or unreadable file, or one that
// opentrusted (trust.h) refuses ("PATH: what is wrong", with the system's
// reason where there is one). Whether it may hold its password is for the
// caller to ask (secretfault), once the account is known.
int readconfig(const std::string &path, Config *config, std::string *error);
