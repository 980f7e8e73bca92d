// Where a secret comes from when the configuration holds none: a command
// (passwordeval) or the terminal.
#pragma once

#include <string>

#include "auth.h"

// The first line (without its line end) of what `/bin/sh -c command`
// prints, run with standard input from /dev/null, standard error through
// a pipe of ours (the first 4 KiB of it copied to ours, control characters
// shown as '?', once the shell is reaped), SIGPIPE at its default, and nothing of ours in its arguments or
// environment. Only that line is read (at most 64 KiB), then the pipe is
// closed and only the shell is waited for, not what it left running; after
// timeout ms (-1: no limit) it is killed. 0; -1 with *error saying why (the
// exit status, a line too long, the time limit, or that the first line was
// empty; never the output).
int passwordeval(const std::string &command, Secret *out, std::string *error, int timeout = -1);

// Asks on /dev/tty with echo off; 0, or -1 when /dev/tty cannot be opened.
int promptpassword(const std::string &prompt, Secret *out);
