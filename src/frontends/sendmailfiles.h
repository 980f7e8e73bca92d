// Where the sendmail front end finds its files, and its modes that only
// look at them: -bp (mailq), -bi (newaliases) and -q.
#pragma once

#include <cstdio>
#include <string>

struct SendmailOptions;

// One line on standard error, "sendmail: " first.
void sendmailsay(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The configuration file: -C, else the user's, else the system's. "" when
// there is none, after saying so unless quiet.
std::string configpath(const SendmailOptions &o, bool quiet = false);

// Where notices are stored: BAGS, else under the state directory; "" when
// neither gives an absolute path.
std::string bagdir();

// Makes each missing directory of path, the last one 0700; false with errno set.
bool makedirs(const std::string &path);

// -bp: the stored notices on listing, oldest first; no configuration file
// is needed. The exit status.
int listnotices(FILE *listing);

// -bi: whether each account's aliases file parses; 0 also when there is no
// configuration file or no aliases file (there is nothing to build). The
// exit status, after the errors (FILE:LINE: ...).
int checkaliases(const SendmailOptions &o);

// -q: the stored notices delivered now through the configuration's relay,
// a line for each and for each error; the dialogue with -v. The exit status.
int queuerun(const SendmailOptions &o);
