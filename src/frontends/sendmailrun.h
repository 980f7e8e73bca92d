// The sendmail front end's run: its configuration, account and sender.
#pragma once

#include "queuerun.h"
#include "session.h"

struct Run;
struct SendmailOptions;
struct Link;

// Says why f ended the run, ends the link, and gives the exit status.
int tellfailure(const Failure &f, Link &link, const char *host);

// The configuration, the account and the sender; 0 or the exit status.
// The null sender ("" or "<>" for -f) stays "": MAIL FROM:<>.
int startrun(Run &run, const SendmailOptions &o);

// What -q asks of the queue.
QueueRun queuerunof(const SendmailOptions &o);
