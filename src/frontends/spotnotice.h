// The notice for the refused recipients, in the sendmail front end:
// stored, and delivered at once on the session that refused them.
#pragma once

struct Run;

// The notice's directory, made now that a notice is due; why it cannot be
// into run.bagfault.
void makebagdir(Run &run);

// The notice stored as send stores it and delivered at once on the open
// session. Its bag is locked, as sendbags locks the bags it takes, until
// the relay's verdict: no other run delivers it meanwhile. It goes when
// the relay took the notice, becomes .BAD when the relay refused it for
// good, and stays for sendbags or sendmail -q when not. A notice that could
// not be stored goes all the same, from memory; only when it does not go
// either is it lost. Each outcome but the first is said on standard error.
void deliveronthespot(Run &run, const char *host);
