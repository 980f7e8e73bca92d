// How send and sendbags tell of a failed session or transaction: the line
// or lines each failure gets, and the link ended as the failure allows.
#pragma once

#include "session.h"

struct Link;

// Says why f ended the dialogue with host and closes the link: with QUIT
// where the relay awaits a command, else at once. Always 1, the exit status.
int reportfailure(const Failure &f, Link &link, const char *host);

// Ends the link after f: with QUIT where the relay awaits a command, else at
// once.
void endlink(const Failure &f, Link &link);

// The relay's text after its code, as a refusal of the text shows it: a
// backslash stands for a line break.
void echoreply(const char *reply);
