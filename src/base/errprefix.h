// Standard error of the sendmail front end: each line starts with the
// program's name, whichever part of the program or its children wrote it,
// so that a caller's log (cron's mail, PHP's error log) says who spoke.
#pragma once

#include <cstdio>
#include <thread>

class PrefixedStderr {
 public:
  // From now on what goes to descriptors 1 and 2 comes out on the old
  // standard error, each line led by prefix unless it has it already.
  // Left as it was when that cannot be set up.
  explicit PrefixedStderr(const char *prefix);
  // Everything written by then is passed on, and 1 and 2 are as before.
  ~PrefixedStderr();
  PrefixedStderr(const PrefixedStderr &) = delete;
  PrefixedStderr &operator=(const PrefixedStderr &) = delete;

 private:
  void pass();
  const char *prefix_;
  int target_ = -1;   // the old standard error
  int oldout_ = -1;   // the old descriptor 1
  int read_ = -1;     // the pipe's end the thread reads
  int done_[2] = {-1, -1};  // told when the program is through
  std::thread thread_;
};

// Where the dialogue that -v shows goes while a PrefixedStderr is in place:
// standard error, in order with the rest, its lines without the prefix (as
// other mailers show theirs). Null when none is.
FILE *dialoguestream();
