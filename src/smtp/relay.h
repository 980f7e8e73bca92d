// A session with the relay as the configuration's account has it: the
// engine's own part of a run, which the queue and every front end open and
// deliver on alike.
#pragma once

#include <string>

#include "account.h"
#include "clientlib.h"
#include "config.h"
#include "files.h"
#include "message.h"
#include "notice.h"
#include "secret.h"
#include "session.h"
#include "sizes.h"
#include "transaction.h"

struct Relay {
  Link link;
  // With -CPATH: the file and the account of the run; null without.
  char configfile[kTextSize] = "";
  Config config;
  const Account *account = nullptr;
  Secret password;  // for AUTH, got before connecting
  // The TLS files, checked and held open for OpenSSL (see useaccount).
  UniqueFd tlsfiles[3];
  char host_name[kTextSize] = "";  // the local host's name
  // With a file and no domain: the Message-ID's domain and the notice's
  // (MAILER-DAEMON@), the sender's, else host_name; "" for host_name.
  std::string maildomain;
  // The trace line and the notice's Date in RFC 5322's form (the sendmail
  // front end, a run with a configuration file); else the long-standing one.
  bool rfc5322dates = false;
};

// Reads relay.configfile and picks the account named accountname, else the
// one for sender ("" for the default one), which must be fit to use: AUTH
// only over TLS and with a user, a password only in a file that is its
// owner's alone. The keywords it ignores are named on standard error when
// warn is set. false after the reason was printed.
bool useconfigfile(Relay &relay, const char *accountname, const char *sender, bool warn);

// The link set up as relay.account has it: the port, TLS and its files,
// the time limits. false after the reason was printed.
bool useaccount(Relay &relay);

// The relay: the account's host, else MAILSERVER, else the server file;
// null when none is named.
const char *relayname(const Relay &relay);

// The secret for AUTH, before any connection: the password, what
// passwordeval prints (within the time limit for a command), or what the
// user types at a prompt. false after the reason was printed.
bool getsecret(Relay &relay, const char *host);

// The one way a session is opened: the local names taken (localnames), the
// relay named (*host; null, with a Failure of Fault::kLocal in
// Phase::kConnect, when none is), the secret got (Fault::kLocal in
// Phase::kAuth, the reason printed, when it cannot be), the session opened
// on relay.link, and the names it gives for sender (connectednames). On a
// failure the link is left as the failure found it.
Failure openrelay(Relay &relay, const char *sender, const char **host);

// A session opened again with host, as openrelay opened the first: its
// names and its secret are kept.
Failure reopenrelay(Relay &relay, const char *host);

// Without the account's domain, the names on the wire: relay.host_name
// becomes the host's full name (fullhostname), "" when it has none; once
// connected, the address literal of the link's end when it is "", and
// relay.maildomain the sender's domain, else host_name. Nothing without an
// account (send's default run) or with a domain.
void localnames(Relay &relay);
void connectednames(Relay &relay, const char *sender);
// Without a connection: relay.maildomain as connectednames makes it, and
// host_name as it is (perhaps "": the trace line is then made at the first
// try that connects).
void unconnectednames(Relay &relay, const char *sender);

// The fields that complete a message from sender, from the account's rules.
HeaderRules headerrules(const Relay &relay, const char *sender);

// The envelope for sender with the account's DSN wishes; no recipients.
Envelope envelopefor(const Relay &relay, const char *sender);

// A notice to to, named as this session names its messages: from the
// account's domain, else maildomain, else the host; with no refusals yet.
Notice noticefor(const Relay &relay, const std::string &to);
