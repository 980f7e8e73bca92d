// The system spool: mail for the system's configuration waits there, handed
// over by a set-group-id helper that writes nothing else, and root's runs
// deliver it with the system's file whoever sent it.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

#include "paths.h"
#include "senddrop.h"

struct QueuedMessage;


// What a run of the spool's helper came to: its exit status (-1 when it
// did not exit, killed by a signal, or never ran), errno's value when it
// could not be started or waited for (0 otherwise), and what it wrote on
// the descriptor asked for.
struct HelperRun {
  int status = -1;
  int error = 0;
  std::string said;
};

// Runs the spool's helper as argv says (argv[0] the helper), in an empty
// environment, with no descriptor of ours but 0, 1 and 2: 0 is in (-1: the
// caller's), and of 1 and 2 the one numbered capture (0: neither) a pipe
// whose first 4 KiB come back in said; the other is the caller's. 127: it
// could not be run.
HelperRun runhelper(const char *const *argv, int in, int capture);

// Hands the text of fd (from its start) with m's envelope to the helper:
// the fields it takes from a caller (the header completion once there is
// one). 0 with *id set, else the helper's exit status, or -1 when it could
// not be run or gave none, after it said why on standard error.
int droptospool(const QueuedMessage &m, int fd, std::string *id);

// Whether a spooled file, open as fd (st its fstat) and read into m, may be
// delivered: a regular file of one link, of the spool's group, that its
// owner's uid names. "" when it may, else why not.
std::string spoolfault(const struct stat &st, const struct stat &dir, const QueuedMessage &m);
