#include "spotnotice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "ascii.h"
#include "bagfile.h"
#include "clientlib.h"
#include "failure.h"
#include "files.h"
#include "maillog.h"
#include "runlog.h"
#include "message.h"
#include "notice.h"
#include "report.h"
#include "run.h"
#include "sendmailfiles.h"
#include "sendmailrun.h"
#include "queuednotice.h"
#include "sendmailqueue.h"
#include "setup.h"
#include "texts.h"
#include "timestamp.h"
#include "transaction.h"

namespace {

// The notice's transaction, the last on the session: from the null sender
// to the sender, its text under the account's rules but for From.
Failure sendnotice(Run &run, const char *host, std::string &text, std::vector<Verdict> *verdicts) {
  File in(fmemopen(text.data(), text.size(), "rb"));
  if (!in) {
    Failure f;
    f.fault = Fault::kLocal;
    f.phase = Phase::kMail;
    f.detail = strerror(errno);
    f.quit = true;  // nothing of it went: the session ends in order
    return f;
  }
  Envelope e = envelopefor(run, "");
  e.strict = true;
  e.after = Envelope::kQuit;  // the last transaction on the session
  e.recipients.push_back(run.whofrom);
  HeaderRules rules = headerrules(run, run.whofrom);
  rules.from.clear();  // the notice has its own
  TextSource t;
  t.in = in.get();
  t.size = [&](const WireCount &how) {
    File copy(fmemopen(text.data(), text.size(), "rb"));
    return copy ? wiresize(copy.get(), how) : -1LL;
  };
  t.received = receivedline(run.host_name, true);
  t.rules = &rules;
  MessageCopy scratch;
  t.copy = &scratch;
  return mailtransaction(run.link, host, e, t, verdicts);
}

// The relay refused the notice for good: the null sender, the notice's
// recipient or its text, with a 5xx. It would refuse it again.
bool refusedforgood(const Failure &f, const std::vector<Verdict> &verdicts) {
  if (!f)
    return !verdicts.empty() && !verdicts[0].accepted && verdicts[0].reply.permanent();
  bool transaction = f.phase == Phase::kMail || f.phase == Phase::kData || f.phase == Phase::kText ||
                     f.phase == Phase::kDot;
  return f.fault == Fault::kRefused && transaction && f.reply.permanent();
}

// Why the notice did not go: the relay's refusal, or the failure as
// sendmail tells of it, as a phrase.
std::string noticefailure(const Failure &f, const std::vector<Verdict> &verdicts, const char *host) {
  if (!f && !verdicts.empty())
    return formatted(text::kSmNoticeRefusal, host, text::kPhaseNames[static_cast<int>(Phase::kRcpt)],
                     printable(verdicts[0].reply.text).c_str());
  if (f.fault == Fault::kRefused || f.fault == Fault::kDeferred)
    return formatted(text::kSmNoticeRefusal, host, text::kPhaseNames[static_cast<int>(f.phase)],
                     printable(f.reply.text).c_str());
  std::string said = toldwords(told(f, FrontEnd::kSendmail, host).err);
  while (!said.empty() && said.back() == '\n')
    said.pop_back();
  return said.empty() ? text::kSmNoticeBroken : said;
}

// Ends the link as the table says of f, without its line: the notice's
// own line said why.
void endlink(const Failure &f, Link &link, const char *host) {
  if (!f)
    return;
  Told t = told(f, FrontEnd::kSendmail, host);
  t.out.clear();
  t.err.clear();
  tell(t, f, link);
}


}  // namespace

void makebagdir(Run &run) {
  if (run.bagdir[0] == '\0')
    run.bagfault = text::kSmNoNoticeDir;
  else if (!makedirs(run.bagdir))
    run.bagfault = formatted(text::kSmCannotMake, run.bagdir, strerror(errno));
}

void deliveronthespot(Run &run, const char *host) {
  HeldNotice held;
  holdnotice(noticeof(run), run.bagdir, run.bagfault, &held);
  logrunnotice(run, held.bag);
  std::vector<Verdict> verdicts;
  Failure f = sendnotice(run, host, held.text, &verdicts);
  logspotnotice(run, host, held.bag, f, verdicts);
  if (!f && !verdicts.empty() && verdicts[0].accepted) {
    // Removed under the lock: a sendbags run that opened it meanwhile, and
    // gets the lock once it is given up, finds the name gone.
    if (!held.bag.empty() && unlink(held.bag.c_str()) != 0)
      fprintf(stderr, text::kSmNoticeNotRemoved, held.bag.c_str(), strerror(errno));
    return;
  }
  if (held.bag.empty()) {
    fprintf(stderr, text::kSmNoticeLost, run.bagdir, held.why.c_str(), noticefailure(f, verdicts, host).c_str());
    endlink(f, run.link, host);
    return;
  }
  if (refusedforgood(f, verdicts)) {
    std::string why = noticefailure(f, verdicts, host), bad;
    if (renametobad(held.bag, &bad) == 0)
      fprintf(stderr, text::kSmNoticeBad, bad.c_str(), why.c_str());
    else
      fprintf(stderr, text::kSmNoticeNotRenamed, held.bag.c_str(), bad.c_str(), strerror(errno), why.c_str());
    endlink(f, run.link, host);
    return;
  }
  std::string id;
  // A plain sendmail -q would not know its configuration: the queue records it.
  if (noticequeued(run.configfile, run.account) && queuenotice(run, run.configfile, noticeof(run), &id) == 0 &&
      unlink(held.bag.c_str()) == 0)
    fprintf(stderr, text::kSmNoticeQueued, id.c_str());
  else
    fprintf(stderr, text::kSmNoticeKept, held.bag.c_str());
  if (f)
    tellfailure(f, run.link, host);
}
