#include "sendmailtransact.h"

#include <cstdio>
#include <fcntl.h>
#include <string>
#include <unistd.h>
#include <vector>

#include "ascii.h"
#include "files.h"
#include "message.h"
#include "reply.h"
#include "run.h"
#include "setup.h"
#include "texts.h"
#include "transaction.h"

namespace {

// A recipient the relay put off for this transaction only: it takes so
// many, and answers the rest 452 (RFC 5321 4.5.3.1.10).
bool toomany(const Verdict &v) { return !v.accepted && v.reply.toomany(); }

// The envelope of the message's first transaction, with the wishes kept
// for a retry; more when the session goes on after it.
Envelope firstenvelope(const Run &run, const FirstTry &first, bool more) {
  Envelope e = envelopefor(run, run.whofrom);
  e.after = more ? Envelope::kMore : Envelope::kQuitIfAll;  // else the notice for the refused, or more recipients, follow
  e.notify = first.notify;
  e.ret = first.ret;
  e.envid = first.envid;
  e.body = first.body;
  return e;
}

// The message's copy as the first transaction sends it: counted for SIZE
// at its descriptor, its header completed by first's rules, the notice's
// copy taken into run.copy.
TextSource firsttext(Run &run, const FirstTry &first, FILE *message) {
  TextSource text;
  text.in = message;
  int fd = fileno(message);
  text.size = [fd](const WireCount &how) { return wiresizeat(fd, 0, how); };
  text.received = first.received.c_str();
  text.rules = &first.rules;
  text.copy = &run.copy;
  return text;
}

// The message's copy at fd from its start, on a stream of its own in
// *out; false when it cannot be had.
bool fromthestart(int fd, File *out) {
  int own = lseek(fd, 0, SEEK_SET) == 0 ? fcntl(fd, F_DUPFD_CLOEXEC, 0) : -1;
  out->reset(own >= 0 ? fdopen(own, "rb") : nullptr);
  if (!*out && own >= 0)
    close(own);
  return static_cast<bool>(*out);
}

// Each recipient the relay refused, said on standard error, or kept in
// run.untold when it was put off and the message is queued.
void tellrefused(Run &run, const char *host) {
  for (const recipient &r : run.whoto) {
    if (r.accepted || r.reason.empty())
      continue;
    std::string line = formatted(text::kSmRefused, host, printable(r.address).c_str(), printable(r.reason).c_str());
    if (parsereply(r.reason).transient() && run.account->queue)
      run.untold += line;  // put off: it is queued
    else
      fputs(line.c_str(), stderr);
  }
}

}  // namespace

Failure firsttransactions(Run &run, const FirstTry &first, const char *host, FILE *message, bool more) {
  Envelope e = firstenvelope(run, first, more);
  TextSource text = firsttext(run, first, message);
  MessageCopy again;  // the notice's copy is taken once
  File rereading;  // a stream of its own for each later transaction, from the start
  std::vector<size_t> pending(run.whoto.size());
  for (size_t i = 0; i < pending.size(); ++i)
    pending[i] = i;
  std::vector<Verdict> all(run.whoto.size());
  std::vector<bool> taken(run.whoto.size());  // delivered by a transaction that ended with its verdict
  Failure f;
  while (!pending.empty()) {
    e.recipients.clear();
    for (size_t i : pending)
      e.recipients.push_back(run.whoto[i].address);
    std::vector<Verdict> verdicts;
    f = mailtransaction(run.link, host, e, text, &verdicts);
    std::vector<size_t> left;
    for (size_t i = 0; i < verdicts.size(); ++i) {
      all[pending[i]] = verdicts[i];
      taken[pending[i]] = !f && verdicts[i].accepted;
      if (toomany(verdicts[i]) && !toomany(verdicts[0]))
        left.push_back(pending[i]);
    }
    if (f || left.empty())
      break;
    if (!fromthestart(fileno(message), &rereading))
      break;  // those left keep their 452: a failure for now
    text.in = rereading.get();
    pending.swap(left);
    text.copy = &again;
    for (const Verdict &v : all)
      if (!v.accepted && !v.reply.text.empty() && !toomany(v))
        e.after = Envelope::kMore;  // the notice for one refused follows the last
  }
  recordverdicts(run, all);
  for (size_t i = 0; i < taken.size(); ++i)
    run.whoto[i].delivered = taken[i];
  tellrefused(run, host);
  return f;
}
