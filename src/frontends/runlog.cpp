#include "runlog.h"

#include <cstring>

#include "failure.h"
#include "maillog.h"
#include "reply.h"
#include "run.h"
#include "transaction.h"

void logrunnotice(const Run &run, const std::string &path) {
  size_t refused = 0;
  for (const recipient &r : run.whoto)
    refused += r.accepted ? 0 : 1;
  lognotice("", run.whofrom, refused, path);
}

void logspotnotice(const Run &run, const char *host, const std::string &path, const Failure &f,
                   const std::vector<Verdict> &verdicts) {
  if (!maillogging())
    return;
  const char *name = strrchr(path.c_str(), '/');
  LogOutcome o;
  o.id = name != nullptr ? name + 1 : path;
  o.to = run.whofrom;
  o.relay = relayfield(host);
  bool sent = !f && !verdicts.empty() && verdicts[0].accepted;
  o.reply = f ? logreason(f, host) : sent ? verdicts[0].text : !verdicts.empty() ? verdicts[0].reply.text : "";
  o.status = sent ? "sent" : parsereply(o.reply).permanent() ? "bounced" : "deferred";
  logoutcome(o);
}

void logfirsttry(const Run &run, const char *host, const Failure &f, bool queues, long long since) {
  if (!maillogging())
    return;
  const std::string why = f ? logreason(f, host) : "";
  const Reply quoted = parsereply(why);
  const bool later = f && !quoted.permanent() &&
                     (quoted.transient() || f.fault == Fault::kDeferred || f.fault == Fault::kLost ||
                      f.fault == Fault::kTimedOut);
  LogOutcome o;
  o.from = run.whofrom;
  o.relay = relayfield(host);
  o.since = since;
  size_t refused = 0;
  for (const recipient &r : run.whoto) {
    o.to = r.address;
    bool own = !r.accepted && !r.reason.empty();  // its own verdict, for good or for now
    if (r.delivered) {  // taken by a transaction before the failure
      o.status = "sent";
      o.reply = r.reason;
    } else if (own && parsereply(r.reason).permanent()) {
      o.status = "bounced";
      o.reply = r.reason;
    } else if (own || (f && later) || (!f && !r.accepted)) {
      if (queues && (!f || later))
        continue;  // the queue logs it
      o.status = "deferred";
      o.reply = own ? r.reason : why;
    } else if (f) {
      o.status = "bounced";
      o.reply = why;
      ++refused;
    } else {
      o.status = "sent";
      o.reply = r.reason;
    }
    logoutcome(o);
  }
  if (refused > 0)
    logmessage("", run.whofrom, run.whoto.size(), "refused", why);
}
