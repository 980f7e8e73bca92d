// The mail transaction: one message to the relay, from the greeting to QUIT.
#pragma once

struct Run;

// Runs the dialogue for run; the exit status. 0 means the dialogue reached
// its QUIT, and run.sendbounce then says whether a notice is due.
int transaction(Run &run);

// Text from the relay made safe for a terminal: control characters other
// than tab become '?'.
void printable(const char *text, char *out, int size);
