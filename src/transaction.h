// The mail transaction: one message to the relay, from the greeting to QUIT.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

struct HeaderRules;
struct Link;
struct Run;

// Opens the session with the relay: its name, the connection, the
// greeting, EHLO or HELO, and TLS and AUTH as the configuration asks. 0 with
// *host naming the relay, else the exit status, the reason printed and the
// link closed.
int opensession(Run &run, const char **host);

// Runs the dialogue for run; the exit status. 0 means the dialogue reached
// its QUIT, and run.sendbounce then says whether a notice is due.
int transaction(Run &run);

// Sends a command and reads its whole reply into reply (kLineSize bytes),
// waiting at most timeout ms; -1 when the reply never came whole.
int command(Link &link, const char *text, char *reply, int timeout, std::vector<std::string> *lines = nullptr);

// A reply that never came: one line on standard error says which (and,
// with maybedelivered, that the message may have gone), and the link is
// closed; for a link out of step, outofstep's line instead. Always 1.
int lost(Link &link, const char *host, const char *what, bool maybedelivered = false);

// The trace line, the text of in (none when null) under the text rules,
// and the dot line, in large writes; then the link waits for the reply to
// the dot. 0 when all went out; -1 when reading in failed (errno says why);
// -2 when a write timed out, -3 when the link was out of step before a
// write (both said on standard error). Unless 0 the link is dropped: no
// dot line went out, so the relay drops the transaction.
int sendmessage(Run &run, const char *host, FILE *in, const HeaderRules *rules);

// Text from the relay made safe for a terminal: control characters other
// than tab become '?'.
void printable(const char *text, char *out, int size);
