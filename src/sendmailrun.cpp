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
#include "address.h"
#include "ascii.h"

using sysexits::kConfig, sysexits::kTempFail, sysexits::kUsage;

namespace {

constexpr auto say = sendmailsay;

}  // namespace

int failed(const Failure &f, Link &link, const char *host) {
  return tell(told(f, FrontEnd::kSendmail, host), f, link);
}

int startrun(Run &run, const SendmailOptions &o) {
  run.rfc5322dates = true;
  std::string path = configpath(o);
  if (path.empty())
    return kConfig;
  if (path.size() >= static_cast<size_t>(kTextSize)) {
    say("the configuration path is too long (at most %d characters)", kTextSize - 1);
    return kConfig;
  }
  strcpy(run.configfile, path.c_str());
  // Made only when a notice is to be stored: a user without a home sends too.
  std::string bags = bagdir();
  if (!bags.empty() && trimmeddirlength(bags.c_str()) <= static_cast<size_t>(kBagDirMax) &&
      bags.size() < static_cast<size_t>(kTextSize))
    strcpy(run.bagdir, bags.c_str());
  bool nullsender = o.sendergiven && (o.sender.empty() || o.sender == "<>");
  if (o.sendergiven && !nullsender) {
    if (o.sender.size() >= static_cast<size_t>(kTextSize)) {
      say("the sender address is too long (at most %d characters)", kTextSize - 1);
      return kUsage;
    }
    strcpy(run.whofrom, o.sender.c_str());
  }
  if (!useconfig(run, o.sendergiven, o.account.empty() ? nullptr : o.account.c_str(), false))
    return kConfig;
  openmaillog("sendmail", run.account, true);
  std::string ignored;
  for (const std::string &k : run.config.ignored)
    if (k != "aliases" && k != "queue" && k != "queue_lifetime")  // this front end's own
      ignored += (ignored.empty() ? "" : ", ") + k;
  if (o.verbose > 0 && !ignored.empty())
    say("%s: ignored, not used: %s", run.configfile, ignored.c_str());
  if (nullsender)
    return 0;
  if (run.whofrom[0] == '\0') {
    say("no sender: give -f, or set from in the account %s of %s", run.account->name.c_str(), run.configfile);
    return kConfig;
  }
  if (const char *fault = addressfault(run.whofrom)) {
    say("the sender %s %s", printable(run.whofrom).c_str(), fault);
    return kUsage;
  }
  return 0;
}

int connect(Run &run, const SendmailOptions &o, const char **host, Failure *failure) {
  gethostname(run.host_name, sizeof run.host_name);
  run.host_name[sizeof run.host_name - 1] = '\0';
  localnames(run);
  FILE *shown = dialoguestream() != nullptr ? dialoguestream() : stderr;
  run.link.out = run.link.log = o.verbose > 0 ? shown : nullptr;
  *host = relayname(run);
  if (*host == nullptr) {
    say("no relay: set host in the account %s of %s", run.account->name.c_str(), run.configfile);
    return kConfig;
  }
  if (!run.account->auth.empty() && getsecret(run, *host) != 0)
    return kConfig;
  SessionOptions so;
  so.account = run.account;
  so.helo = !run.account->domain.empty() ? run.account->domain.c_str() : run.host_name;
  so.password = &run.password;
  if ((*failure = opensession(run.link, *host, so)))
    return -1;
  connectednames(run);
  return 0;
}

int runqueue(const SendmailOptions &o) {
  std::vector<std::string> done;
  QueueGroup g;
  int status = 0;
  while (nextqueuegroup(&done, &g)) {
    auto run = std::make_unique<Run>();
    SendmailOptions q = o;
    q.configfile = g.config;
    q.account = g.account;
    // Each message goes from its own sender; the group's only picks the account.
    q.sendergiven = true;
    q.sender = g.sendergiven ? g.sender : "";
    if (startrun(*run, q) != 0) {
      status = kTempFail;
      continue;
    }
    const char *host = nullptr;
    Failure f;
    int s = connect(*run, q, &host, &f);
    if (s == 0) {
      std::string ended;
      if (deliverqueued(*run, host, QueueBound{}, false, &ended)) {
        close_server(run->link, true);
      } else if (!ended.empty()) {
        say("%s: %s", g.config.c_str(), ended.c_str());
        status = kTempFail;
      }
      continue;
    }
    std::string why = s > 0 ? "no relay" : quietend(f, host, run->link);
    say("%s: %s", g.config.c_str(), why.c_str());
    queuenoconnection(*run, why);
    status = kTempFail;
  }
  return status;
}
