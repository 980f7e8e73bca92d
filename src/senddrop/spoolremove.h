// Removing a file of the system spool: only root and the spool's group may
// write there, so a user removes their own through the helper, whose group
// may, and the directory's sticky bit leaves them only their own files.
#pragma once

#include <string>

// Why id cannot name a queued file (a path, a hidden name, a control
// character); null when it can.
const char *queueidfault(const std::string &id);

// The helper's side: removes spool/id, a regular file the caller's uid
// owns that no run delivers now. 0, or after one line to err the exit
// status: 64 for no queue id, 66 for none there or no regular file, 77 for
// another user's, 75 while it is delivered, 78 for a spool that cannot be
// trusted, 74 for any other failure.
int spoolremove(int err, const std::string &spool, const std::string &id);

// The reason in the line the helper's side wrote for id (said, its line
// break gone); "" when said is no such line.
std::string removalreason(const std::string &id, const std::string &said);
