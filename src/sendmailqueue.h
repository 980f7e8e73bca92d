// The sendmail front end's own queue: a message the relay could not take
// now is stored with its envelope, and goes on a later run.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "message.h"

struct Run;

// What the first try sent and the queue keeps so that every try sends the
// same: the envelope's DSN wishes and the header's completion.
struct FirstTry {
  std::string notify, ret, envid, body;
  std::string received;
  HeaderRules rules;
};

// Stores the run's message (the text of fd) for the recipients to after a
// temporary failure (why): quietly, as queued is success, and in one line
// under -v. 0, or 75 after the lines held back (run.untold) and why it
// could not be stored.
int queuemessage(const Run &run, const FirstTry &first, int fd, const std::vector<std::string> &to,
                 const std::string &why);

// Whether any message this run may deliver is due.
bool queuedue();

// Whether a message for run's configuration and account is due.
bool queuewaits(const Run &run);

// How much of the queue a run takes: at most most messages, and no new
// one after seconds (0: no bound).
struct QueueBound {
  size_t most = SIZE_MAX;
  long seconds = 0;
};

// The messages due for run's configuration and account, each in a
// transaction of its own on the open session, within bound; begun: a
// transaction went before on this session. false when the session ended;
// *ended, when given, says why a failure ended it ("" when none did).
bool deliverqueued(Run &run, const char *host, const QueueBound &bound, bool begun, std::string *ended = nullptr);

// Marks each message due for run's configuration and account as tried
// now, without a connection: why; one past its lifetime expires.
void queuenoconnection(Run &run, const std::string &why);

// The configuration, the account and the sender that a session of -q
// delivers for; a message of the spool may name no account, and no sender.
struct QueueGroup {
  std::string config, account, sender;
  bool sendergiven = true;
};

// The first due message's group after those done; false when none is left.
bool nextqueuegroup(std::vector<std::string> *done, QueueGroup *group);
