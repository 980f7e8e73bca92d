/*
 * Turns a try that left recipients waiting into mail log lines, one deferred outcome each, with a
 * closing summary when the message was newly handed to the queue.
 */
#include "queuelog.h"

#include "maillog.h"
#include "queuefile.h"
#include "reply.h"

void logqueued(const char *host, const std::string &id, const Putoff &left) {
  if (!maillogging())
    return;
  LogOutcome o;
  o.id = id;
  o.from = left.sender;
  o.relay = relayfield(host);
  o.status = "deferred";
  for (const std::string &t : left.to) {
    if (id.empty())
      break;
    o.to = t;
    o.reply = left.why;
    // No break at a match: the last transient reply for t wins, and without one left.why stands.
    for (const Refusal &r : left.replies)  // a recipient put off has the relay's own words
      if (r.address == t && parsereply(r.reason).transient())
        o.reply = r.reason;
    logoutcome(o);
  }
  logmessage(id, left.sender, left.to.size(), id.empty() ? "refused" : "queued", left.why);
}

void logwaiting(const char *host, const QueuedMessage &m, const std::string &why) {
  LogOutcome o{m.id, m.sender, "", relayfield(host), m.created, "deferred", why};
  for (const std::string &r : m.recipients) {
    o.to = queuedaddress(r);
    logoutcome(o);
  }
}
