/*
 * Turns parsed sendmail options into a prepared run or a queue request, and failures into exit
 * statuses. startrun finds the configuration, makes the start checks, puts the sender and notice
 * directory into run, then picks the account and finishes the start; the first step that fails
 * ends it with its status.
 */
#include "sendmailrun.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bagfile.h"
#include "clientlib.h"
#include "errprefix.h"
#include "failure.h"
#include "maillog.h"
#include "report.h"
#include "run.h"
#include "sendmailfiles.h"
#include "sendmailopts.h"
#include "queuetry.h"
#include "sendmailqueue.h"
#include "setup.h"
#include "account.h"
#include "address.h"
#include "localname.h"
#include "ascii.h"
#include "config.h"
#include "texts.h"

using sysexits::kConfig, sysexits::kTempFail, sysexits::kUsage;

int tellfailure(const Failure &f, Link &link, const char *host) {
  return tell(told(f, FrontEnd::kSendmail, host), f, link);
}

namespace {

// The exit status of a run that cannot start for f.
int statusof(StartFault f) {
  switch (f) {
    case StartFault::kNone:
      return 0;
    case StartFault::kConfig:
      return kConfig;
    case StartFault::kCaller:
      return kUsage;
  }
  return kConfig;
}

}  // namespace

int startrun(Run &run, const SendmailOptions &o) {
  run.rfc5322dates = true;
  std::string path = configpath(o);
  if (path.empty())
    return kConfig;
  bool nullsender = o.sendergiven && (o.sender.empty() || o.sender == "<>");
  // Empty both for the null sender and without -f; nullsender and o.sendergiven keep the two
  // apart.
  const std::string sender = o.sendergiven && !nullsender ? o.sender : "";
  if (StartFault f = startchecks(run, path, sender); f != StartFault::kNone)
    return statusof(f);
  strcpy(run.whofrom, sender.c_str());
  // Made only when a notice is to be stored: a user without a home sends too.
  std::string bags = bagdir();
  // A path too long is left out and the run goes on; the strict comparison leaves room for the
  // closing NUL.
  if (!bags.empty() && trimmeddirlength(bags.c_str()) <= static_cast<size_t>(kBagDirMax) &&
      bags.size() < static_cast<size_t>(kTextSize))
    strcpy(run.bagdir, bags.c_str());
  // Needs run.whofrom set already: with -f it is handed on to choose the account, without -f the
  // account's own sender may replace it.
  if (!useconfig(run, o.sendergiven, o.account.empty() ? nullptr : o.account.c_str(), false))
    return kConfig;
  return statusof(sendmailstarted(run, run.whofrom, nullsender, o.verbose > 0));
}

QueueRun queuerunof(const SendmailOptions &o) {
  QueueRun q;
  q.due = o.due;
  q.verbose = o.verbose > 0;
  q.ids = o.queueids;
  q.to = o.queueto;
  q.from = o.queuefrom;
  return q;
}
