// The queue's lines in the mail log: a message stored for later, and each
// try that found no session.
#pragma once

#include <string>
#include <vector>

#include "notice.h"

struct QueuedMessage;

// What a first try left for the queue, and what it said of it.
struct Putoff {
  std::string sender;            // the envelope's sender
  std::vector<std::string> to;   // the recipients that wait
  std::string why;               // why they wait
  std::vector<Refusal> replies;  // the first try's reply to each recipient that had one
  std::string untold;            // the lines held back, said if it cannot be stored
};

// Logs the message of left stored under id (the queue's or the spool's) at
// host after a try that failed for now: each recipient deferred (with the
// relay's own 4xx where it gave one), and the message queued; with id "",
// the message refused, as it could not be stored.
void logqueued(const char *host, const std::string &id, const Putoff &left);

// Logs each recipient of the queued m deferred for why, a try without a
// session with host.
void logwaiting(const char *host, const QueuedMessage &m, const std::string &why);
