// The sendmail front end's own queue: a message the relay could not take
// now is stored with its envelope, and goes on a later run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "config.h"
#include "message.h"
#include "queuedirs.h"
#include "queuefile.h"
#include "queuelog.h"

struct Relay;

// What the first try sent and the queue keeps so that every try sends the
// same: the envelope's DSN wishes and the header's completion.
struct FirstTry {
  std::string notify, ret, envid, body;
  std::string received;
  HeaderRules rules;
};

// Stores the run's message (the text of fd) for the recipients left after
// a temporary failure: quietly, as queued is success, and in one line under
// -v (the link's log is set). 0; else, after the lines held back
// (left.untold) and why it could not be stored, the spool's helper's exit
// status, or -1 when no helper answered or the user's queue could not take it.
int queuemessage(const Relay &relay, const FirstTry &first, const Putoff &left, int fd);

// Whether any message this run may deliver is due.
bool queuedue();

// Whether a message for run's configuration and account waits, due or not.
bool queuewaits(const Relay &run);

// How much of the queue a run takes: at most most messages, and no new
// one after seconds (0: no bound).
struct QueueBound {
  size_t most = SIZE_MAX;
  long seconds = 0;
};

// Which queued messages a run chooses: every one now, or those due; and of
// those, with substrings given, the ones whose id holds one of ids, a
// recipient one of to, the sender one of from (the addresses without
// regard to case), each kind given having to match.
struct QueueSelect {
  bool due = false;
  std::vector<std::string> ids, to, from;

  // Whether it chooses m at now.
  bool takes(const QueuedMessage &m, long long now) const;
};

// A queued file as one pass over the queues found it.
struct QueuedName {
  size_t dir;  // in the pass's dirs
  std::string name;
  bool chosen;  // else it goes only along with the chosen (a relay is up)
};

// The configuration, the account and the sender that a session of -q
// delivers for, and their files; a message of the spool may name no
// account, and no sender.
struct QueueGroup {
  std::string config, account, sender;
  bool sendergiven = true;
  std::vector<QueuedName> files;  // oldest first
};

// One pass over every queue this run may deliver: each file's envelope
// read once, the files grouped by what they go through, in the order the
// groups were first found.
struct QueuePass {
  std::vector<QueueDir> dirs;
  std::vector<QueueGroup> groups;
};
void queuepass(const QueueSelect &select, QueuePass *pass);

// Whether any of g's files is chosen.
bool chosen(const QueueGroup &g);

// The messages of g on the open session of run, in transactions of their
// own, within bound: those chosen, and with along the others too. false
// when the session ended; *ended, when given, says why a failure ended it.
bool deliverqueued(Relay &run, const char *host, const QueuePass &pass, const QueueGroup &g, bool along,
                   const QueueBound &bound, std::string *ended = nullptr);

// The messages for run's configuration and account, due or not, each in a
// transaction of its own on the open session, within bound; begun: a
// transaction went before on this session. false when the session ended;
// *ended, when given, says why a failure ended it ("" when none did).
bool deliverqueued(Relay &run, const char *host, const QueueBound &bound, bool begun, std::string *ended = nullptr);

// Marks each chosen message of g as tried now, without a connection: why;
// one past its lifetime expires.
void queuenoconnection(Relay &run, const std::string &why, const QueuePass &pass, const QueueGroup &g);

// Whether g names an account that config does not have.
bool noaccount(const Config &config, const QueueGroup &g);

// g's chosen files when no run can be had for them. With why (g names no
// account its configuration has), each file's notice goes to its owner now,
// why its reason, and the file goes; else each waits, and one past its
// lifetime expires. run gives the notices their names and account.
void queueuntaken(const Relay &run, const QueuePass &pass, const QueueGroup &g, const std::string &why);
