// Where a user's own files are: one rule for the configuration, the
// notices and the queue, whatever the caller's environment holds. Each
// takes its variable first (an absolute path), then the XDG directory, then
// the home directory's default for it.
#pragma once

#include <string>

// The system's configuration file.
inline constexpr char kSystemConfig[] = "/etc/send.conf";

// The user's home: HOME when it is set, else the password entry's (cron
// and daemons give no HOME); "" when that is not an absolute path.
std::string homedir();

// $variable when it is an absolute path (a relative one is not to be
// used), else fallback under homedir(); "" when neither gives one.
std::string xdgdir(const char *variable, const char *fallback);

// The user's configuration file, $XDG_CONFIG_HOME/send/config, whether or
// not it exists; "" when no absolute path gives it.
std::string userconfig();

// The configuration file when none is named: the user's when it exists,
// else the system's when it exists, else "".
std::string defaultconfig();

// Where notices are stored: BAGS, else $XDG_STATE_HOME/send/bags; "" when
// neither gives an absolute path.
std::string bagdir();

// The user's queue: QUEUE, else $XDG_STATE_HOME/send/queue; "" when neither
// gives one.
std::string queuedir();

// A path that names the same file from any directory: path itself when it
// is absolute or empty (or the working directory cannot be had), else under
// the working directory. A configuration's path kept in the queue so names
// its file wherever sendmail -q runs.
std::string absolutepath(const std::string &path);

// Makes each missing directory of path, the last one 0700; false with errno set.
bool makedirs(const std::string &path);
