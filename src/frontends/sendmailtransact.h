// The sendmail front end's first try of a message: its transactions on
// one session, as many as the relay's per-transaction limit needs.
#pragma once

#include <cstdio>

#include "failure.h"
#include "sendmailqueue.h"

struct Run;

// The message's transactions, its failure, the verdicts in run.whoto. A
// relay that takes so many recipients a transaction gets the rest in the
// next one on the same session, as many as it takes; a 452 to the first
// recipient of one is a temporary failure of those left.
// more: the session goes on after them (what waits in the queue).
Failure firsttransactions(Run &run, const FirstTry &first, const char *host, FILE *message, bool more);
