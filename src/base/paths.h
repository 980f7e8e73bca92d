// Where a user's own files are: one rule for the configuration, the
// notices and the queue, whatever the caller's environment holds.
#pragma once

#include <string>

// The user's home: HOME when it is set, else the password entry's (cron
// and daemons give no HOME); "" when that is not an absolute path.
std::string homedir();

// $variable when it is an absolute path (a relative one is not to be
// used), else fallback under homedir(); "" when neither gives one.
std::string xdgdir(const char *variable, const char *fallback);
