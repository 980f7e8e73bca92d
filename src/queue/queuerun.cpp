#include "queuerun.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <unistd.h>

#include "address.h"
#include "ascii.h"
#include "errprefix.h"
#include "failure.h"
#include "localname.h"
#include "maillog.h"
#include "queuetry.h"
#include "relay.h"
#include "sendmailqueue.h"
#include "sizes.h"
#include "texts.h"

StartFault startchecks(Relay &relay, const std::string &path, const std::string &sender) {
  if (path.size() >= static_cast<size_t>(kTextSize)) {
    sendmailsay(text::kSmConfigPathTooLong, kTextSize - 1);
    return StartFault::kConfig;
  }
  strcpy(relay.configfile, path.c_str());
  if (sender.size() >= static_cast<size_t>(kTextSize)) {
    sendmailsay(text::kSmSenderTooLong, kTextSize - 1);
    return StartFault::kCaller;
  }
  return StartFault::kNone;
}

StartFault sendmailstarted(const Relay &relay, const std::string &sender, bool nullsender, bool verbose) {
  openmaillog("sendmail", relay.account, true);
  std::string ignored;
  for (const std::string &k : relay.config.ignored)
    if (k != "aliases" && k != "queue" && k != "queue_lifetime")  // the sendmail front end's own
      ignored += (ignored.empty() ? "" : ", ") + k;
  if (verbose && !ignored.empty())
    sendmailsay(text::kSmIgnored, relay.configfile, ignored.c_str());
  if (nullsender)
    return StartFault::kNone;
  if (sender.empty()) {
    sendmailsay(text::kSmNoSender, relay.account->name.c_str(), relay.configfile);
    return StartFault::kConfig;
  }
  if (const char *fault = addressfault(sender)) {
    sendmailsay(text::kSmSenderFault, printable(sender).c_str(), fault);
    return StartFault::kCaller;
  }
  return StartFault::kNone;
}

Failure opensendmail(Relay &relay, const std::string &sender, bool verbose, const char **host) {
  gethostname(relay.host_name, sizeof relay.host_name);
  relay.host_name[sizeof relay.host_name - 1] = '\0';
  FILE *shown = dialoguestream() != nullptr ? dialoguestream() : stderr;
  relay.link.out = relay.link.log = verbose ? shown : nullptr;
  Failure f = openrelay(relay, sender.c_str(), host);
  if (f && *host == nullptr)
    sendmailsay(text::kSmNoRelay, relay.account->name.c_str(), relay.configfile);
  return f;
}

bool unopened(const Failure &f, const char *host) {
  return f && (host == nullptr || (f.fault == Fault::kLocal && f.phase == Phase::kAuth));
}

namespace {

// The start of a session of the configuration file path for the account
// named account ("" for the default one) and sender ("" for the null
// sender); false after saying why it cannot be.
bool startgroup(Relay &relay, const std::string &path, const std::string &account, const std::string &sender,
               bool verbose) {
  relay.rfc5322dates = true;
  if (startchecks(relay, path, sender) != StartFault::kNone)
    return false;
  if (!useconfigfile(relay, account.empty() ? nullptr : account.c_str(), sender.c_str(), false) ||
      !useaccount(relay))
    return false;
  return sendmailstarted(relay, sender, sender.empty(), verbose) == StartFault::kNone;
}

// The names a run that never connects gives its notices.
void offlinenames(Relay &relay) {
  gethostname(relay.host_name, sizeof relay.host_name);
  relay.host_name[sizeof relay.host_name - 1] = '\0';
  localnames(relay);
  std::string from = relay.account != nullptr ? domainof(relay.account->from) : "";
  if (relay.maildomain.empty())
    relay.maildomain = !from.empty() && !frompattern(from) ? from : relay.host_name;
}

// What a run knows of the configurations its groups name: each read once,
// and the session that speaks for the files naming an account one lacks.
struct Configs {
  std::string path;
  Config config;
  bool readable = false;
  std::unique_ptr<Relay> speaker;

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

  // The configuration's default account, for the notices.
  const Relay &of(bool verbose) {
    if (!speaker) {
      speaker = std::make_unique<Relay>();
      startgroup(*speaker, path, "", "", verbose);  // without its account, the notice takes the host's names
      offlinenames(*speaker);
    }
    return *speaker;
  }
};

// The group's chosen files on a session of their own; false when some of
// them could not go.
bool rungroup(const QueueRun &q, const QueuePass &pass, const QueueGroup &g) {
  auto relay = std::make_unique<Relay>();
  // Each message goes from its own sender; the group's only picks the account.
  const std::string sender = g.sendergiven ? g.sender : "";
  if (!startgroup(*relay, g.config, g.account, sender, q.verbose)) {
    offlinenames(*relay);
    queueuntaken(*relay, pass, g, "");
    return false;
  }
  const char *host = nullptr;
  Failure f = opensendmail(*relay, sender, q.verbose, &host);
  if (!f) {
    std::string ended;
    // The due form takes along what waits for the same account: the relay is up.
    if (deliverqueued(*relay, host, pass, g, q.due, QueueBound{}, &ended)) {
      close_server(relay->link, true);
    } else if (!ended.empty()) {
      sendmailsay(text::kSmGroupEnded, g.config.c_str(), ended.c_str());
      return false;
    }
    return true;
  }
  std::string why = unopened(f, host) ? text::kSmGroupNoRelay : quietend(f, host, relay->link);
  sendmailsay(text::kSmGroupEnded, g.config.c_str(), why.c_str());
  queuenoconnection(*relay, why, pass, g);
  return false;
}

}  // namespace

bool runqueue(const QueueRun &q) {
  QueuePass pass;
  queuepass({q.due, q.ids, q.to, q.from}, &pass);
  Configs configs;
  bool all = true;
  for (const QueueGroup &g : pass.groups) {
    if (!chosen(g))
      continue;
    if (configs.lacks(g)) {
      queueuntaken(configs.of(q.verbose), pass, g,
                   formatted(text::kSmQueueNoAccount, printable(g.account).c_str(), g.config.c_str()));
      continue;
    }
    if (!rungroup(q, pass, g))
      all = false;
  }
  return all;
}
