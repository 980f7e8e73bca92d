// A user's own queue that waits for the system's queue runs: a marker in
// the spool's directory .waiting, named by the user's uid and owned by that
// user, made through the spool's helper (no one else may write there).
// Root's queue run then runs each marked user's queue as that user.
#pragma once

#include <string>

inline constexpr char kWaitingDir[] = ".waiting";      // in the spool
inline constexpr char kDropWaitingArg[] = "--waiting";  // the helper's request

// The helper's request: the caller's queue (its real uid's) marked as
// waiting in spool's .waiting, which must be root's, of the helper's group
// and not writable by others. Nothing else is taken from the caller; an
// existing marker of the caller's is kept. 0, or the exit status after one
// line to err.
int dropwaiting(int err, const std::string &spool);
