// The sendmail front end's own queue: a message the relay could not take
// now is stored with its envelope, and goes on a later run.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "message.h"

struct Run;

// Where the queue is: QUEUE, else under the state directory; "" when
// neither gives an absolute path.
std::string queuedir();

// What the first try sent and the queue keeps so that every try sends the
// same: the envelope's DSN wishes and the header's completion.
struct FirstTry {
  std::string notify, ret, envid, body;
  std::string received;
  HeaderRules rules;
};

// Stores the run's message (the text of fd) for the recipients to after a
// temporary failure (why), and says so in one line. 0, or 75 after saying
// why it could not be stored.
int queuemessage(const Run &run, const FirstTry &first, int fd, const std::vector<std::string> &to,
                 const std::string &why);

// Whether a message for run's configuration and account is due.
bool queuewaits(const Run &run);

// The messages due for run's configuration and account, at most most,
// each in a transaction of its own on the open session. false when the
// session ended.
bool deliverqueued(Run &run, const char *host, size_t most);

// Marks each message due for run's configuration and account as tried
// now, without a connection: why; one past its lifetime expires.
void queuenoconnection(const Run &run, const std::string &why);

// The first due message's configuration and account after those done;
// false when none is left.
bool nextqueuegroup(std::vector<std::pair<std::string, std::string>> *done, std::string *config,
                    std::string *account, std::string *sender);

// -bp: the queued messages on listing.
void listqueue(FILE *listing);
