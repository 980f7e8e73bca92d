// Whether a file may steer a run: the configuration file, the aliases file
// and the TLS files it names. Whoever can change such a file chooses the
// relay, the recipients or the certificates, so it must be the caller's or
// root's, and no one else may write it or swap it for another.
#pragma once

#include <string>
#include <sys/stat.h>

#include "files.h"

// Opens path for reading (following links, without waiting on a FIFO) and
// checks the file that was opened, so that what is checked is what is read:
// a regular file of the effective user or root that group and others may
// not write, in a directory of the effective user or root that group and
// others may not write unless it is sticky (both the directory that holds
// the name and, where a link leads elsewhere, the one that holds the file);
// with secret, also one that group and others have no access to. 0 with *fd
// open and *st its fstat; -1 with *error set ("PATH: what is wrong", with
// what to do).
int opentrusted(const std::string &path, bool secret, UniqueFd *fd, struct stat *st, std::string *error);

// The whole of a file that opentrusted passes (not as a secret), of 1 MiB
// at most: what ("a configuration file") names it in the error for one that
// is larger. Read into room made for it, so that no copy of a password is
// left in memory freed as it grows. 0 with *st its fstat; -1 with *error
// set ("PATH: what is wrong").
int readtrusted(const std::string &path, const char *what, std::string *text, struct stat *st, std::string *error);

// The refusal for a file already checked by opentrusted that turns out to
// hold a secret (what: "a password"), of that owner and mode (permission
// bits); "" when group and others have no access to it.
std::string secretfault(const std::string &path, const char *what, unsigned uid, unsigned mode);
