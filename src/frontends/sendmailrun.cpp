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

namespace {

// The names a run that never connects gives its notices.
void offlinenames(Run &run) {
  gethostname(run.host_name, sizeof run.host_name);
  run.host_name[sizeof run.host_name - 1] = '\0';
  localnames(run);
  std::string from = run.account != nullptr ? domainof(run.account->from) : "";
  if (run.maildomain.empty())
    run.maildomain = !from.empty() && !frompattern(from) ? from : run.host_name;
}

// What -q knows of the configurations its groups name: each read once, and
// the run that speaks for the files naming an account one lacks.
struct Configs {
  std::string path;
  Config config;
  bool readable = false;
  std::unique_ptr<Run> speaker;

  // Whether g names an account its configuration lacks.
  bool lacks(const QueueGroup &g) {
    if (path != g.config) {
      std::string error;
      path = g.config;
      config = Config{};
      readable = readconfig(path, &config, &error) == 0;
      speaker.reset();
    }
    return readable && noaccount(config, g);
  }

  // The run of the configuration's default account, for the notices.
  const Run &of(const SendmailOptions &o) {
    if (!speaker) {
      speaker = std::make_unique<Run>();
      SendmailOptions d = o;
      d.configfile = path;
      d.account.clear();
      d.sendergiven = true;
      d.sender.clear();
      startrun(*speaker, d);  // without its account, the notice takes the host's names
      offlinenames(*speaker);
    }
    return *speaker;
  }
};

// The group's chosen files on a session of their own; the exit status.
int rungroup(const SendmailOptions &q, const QueuePass &pass, const QueueGroup &g) {
  auto run = std::make_unique<Run>();
  if (startrun(*run, q) != 0) {
    offlinenames(*run);
    queueuntaken(*run, pass, g, "");
    return kTempFail;
  }
  const char *host = nullptr;
  Failure f;
  int s = connect(*run, q, &host, &f);
  if (s == 0) {
    std::string ended;
    // The due form takes along what waits for the same account: the relay is up.
    if (deliverqueued(*run, host, pass, g, q.due, QueueBound{}, &ended)) {
      close_server(run->link, true);
    } else if (!ended.empty()) {
      say("%s: %s", g.config.c_str(), ended.c_str());
      return kTempFail;
    }
    return 0;
  }
  std::string why = s > 0 ? "no relay" : quietend(f, host, run->link);
  say("%s: %s", g.config.c_str(), why.c_str());
  queuenoconnection(*run, why, pass, g);
  return kTempFail;
}

}  // namespace

int runqueue(const SendmailOptions &o) {
  QueuePass pass;
  queuepass({o.due, o.queueids, o.queueto, o.queuefrom}, &pass);
  Configs configs;
  int status = 0;
  for (const QueueGroup &g : pass.groups) {
    if (!chosen(g))
      continue;
    if (configs.lacks(g)) {
      queueuntaken(configs.of(o), pass, g, formatted(text::kSmQueueNoAccount, printable(g.account).c_str(), g.config.c_str()));
      continue;
    }
    SendmailOptions q = o;
    q.configfile = g.config;
    q.account = g.account;
    // Each message goes from its own sender; the group's only picks the account.
    q.sendergiven = true;
    q.sender = g.sendergiven ? g.sender : "";
    if (rungroup(q, pass, g) != 0)
      status = kTempFail;
  }
  return status;
}
