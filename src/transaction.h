// The mail transaction: one message to the relay, from the greeting to QUIT.
#pragma once

struct Run;

// Opens the session with the relay: its name, the connection, the
// greeting, EHLO or HELO, and TLS and AUTH as the configuration asks. 0 with
// *host naming the relay, else the exit status, the reason printed and the
// link closed.
int opensession(Run &run, const char **host);

// Runs the dialogue for run; the exit status. 0 means the dialogue reached
// its QUIT, and run.sendbounce then says whether a notice is due.
int transaction(Run &run);

// Text from the relay made safe for a terminal: control characters other
// than tab become '?'.
void printable(const char *text, char *out, int size);
