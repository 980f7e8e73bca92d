// Where the sendmail front end finds its files, and its modes that only
// look at them: -bp (mailq), -bi (newaliases) and -q.
#pragma once

#include <cstdio>
#include <string>

#include "paths.h"
#include "texts.h"

struct SendmailOptions;

// The configuration file: -C, else the user's, else the system's. "" when
// there is none, after saying so unless quiet.
std::string configpath(const SendmailOptions &o, bool quiet = false);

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
