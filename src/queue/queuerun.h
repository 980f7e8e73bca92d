// The queue's one entry point, which sendmail -q and sendbags both call:
// every queue this run may deliver, a session for each configuration and
// account its messages name. Also the start that the sendmail front end's
// own run shares with each of those sessions.
#pragma once

#include <string>
#include <vector>

struct Failure;
struct Relay;

// Which messages a run takes, and how it speaks: those due or all of them;
// with substrings given, those whose id holds one of ids, a recipient one
// of to, the sender one of from; the dialogue on standard error with verbose.
struct QueueRun {
  bool due = false;
  bool verbose = false;
  std::vector<std::string> ids, to, from;
};

// Delivers what q chooses; false when some of it could not go.
bool runqueue(const QueueRun &q);

// Why a sendmail run cannot start: nothing, its configuration (the file,
// its account, no sender), or what its caller gave (the sender).
enum class StartFault { kNone, kConfig, kCaller };

// The start of a sendmail run, before its file is read: path, the
// configuration file's, into relay.configfile, and sender ("" for none)
// short enough for the run. kNone, or why not after saying so.
StartFault startchecks(Relay &relay, const std::string &path, const std::string &sender);

// The end of a sendmail run's start, once relay's configuration and account
// are in use: the mail log opened as sendmail's, the keywords the file has
// and nothing here uses named under verbose, and the sender checked (none
// with nullsender). kNone, or why not after saying so.
StartFault sendmailstarted(const Relay &relay, const std::string &sender, bool nullsender, bool verbose);

// The session of a sendmail run opened (openrelay) for sender, its
// dialogue shown under verbose, *host set; with no relay named, that is
// said.
Failure opensendmail(Relay &relay, const std::string &sender, bool verbose, const char **host);

// Whether f, from opensendmail, came before any connection was tried: no
// relay named, or no secret (said already).
bool unopened(const Failure &f, const char *host);
