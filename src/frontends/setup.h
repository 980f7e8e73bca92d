// What the front ends do before and around the dialogue: the start of the
// process, the configuration file's account and sender, and the session
// opened with them.
#pragma once

#include <vector>

#include "relay.h"

struct Run;

// Reads run.configfile and picks the account named accountname, else the
// one for run.whofrom (when sendergiven) or the default one; sets the port,
// time limits and TLS from it. false after the reason was printed.
// The keywords it ignores are named on standard error when warn is set.
bool useconfig(Run &run, bool sendergiven, const char *accountname = nullptr, bool warn = true);

// The program's version.
const char *sendversion();

// Opens each closed standard descriptor on /dev/null, so that no socket or
// file takes its place.
void openstandardfds();

// SIGPIPE ignored and SIGCHLD at its default, whatever the caller left.
void startsignals();

// The start of each program: the standard descriptors opened, the signals
// set (startsignals), and --help or --version answered when it is the only argument.
// 0 when it answered, -1 to go on.
int startprogram(int argc, char **argv, const char *name, const char *usage);

// openrelay for run's sender, as send and sendbags say its failures: 0
// with *host naming the relay, else the exit status, the reason printed and
// the link closed.
int startsession(Run &run, const char **host);

// Each recipient's verdict into the recipient table (its reason cut to
// what the table holds), and run.sendok and run.sendbounce with them.
void recordverdicts(Run &run, const std::vector<Verdict> &verdicts);

// The notice of run's sender for its refused recipients, with its copy.
Notice noticeof(const Run &run);
