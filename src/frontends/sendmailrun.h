// The sendmail front end's run: its configuration, account and sender, its
// session with the relay, and -q's sessions for what waits in the queue.
#pragma once

#include "session.h"

struct Run;
struct SendmailOptions;
struct Link;

// Says why f ended the run, ends the link, and gives the exit status.
int failed(const Failure &f, Link &link, const char *host);

// The configuration, the account and the sender; 0 or the exit status.
// The null sender ("" or "<>" for -f) stays "": MAIL FROM:<>.
int startrun(Run &run, const SendmailOptions &o);

// The relay named, the secret got and the session opened: 0 with *host
// set; -1 with *failure set when the session could not be opened; else the
// exit status, after saying why.
int connect(Run &run, const SendmailOptions &o, const char **host, Failure *failure);

// -q: the queue's due messages, a session for each configuration and
// account they name; the exit status.
int runqueue(const SendmailOptions &o);
