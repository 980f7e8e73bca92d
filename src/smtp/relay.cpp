#include "relay.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto.h"
#include "config.h"
#include "localname.h"
#include "maillog.h"
#include "password.h"
#include "timestamp.h"
#include "texts.h"
#include "trust.h"

namespace {

constexpr int kSmtpPort = 25;
constexpr int kSmtpsPort = 465;  // TLS from the first byte (RFC 8314)

void settimeouts(Timeouts &t, int seconds) {
  if (seconds < 0) {  // RFC 5321 4.5.3.2's values
    t = {30000, 300000, 300000, 120000, 180000, 600000};
    return;
  }
  int ms = seconds == 0 ? -1 : seconds * 1000;
  t = {ms, ms, ms, ms, ms, ms};
}

// One TLS file OpenSSL will read, opened and checked as the configuration
// file is. OpenSSL takes a name, not a descriptor: it gets the descriptor's
// name in /proc/self/fd, which opens the very file that was checked however
// the names change meanwhile. Without /proc it gets the file's own name;
// then only the file's owner or its directory's could swap it in between,
// and the check trusts those already. false after the reason was printed.
bool opentlsfile(const std::string &path, bool secret, UniqueFd *fd, std::string *read) {
  struct stat st, seen;
  std::string error;
  if (opentrusted(path, secret, fd, &st, &error) != 0) {
    printf(text::kConfigError, error.c_str());
    return false;
  }
  *read = "/proc/self/fd/" + std::to_string(fd->get());
  if (stat(read->c_str(), &seen) != 0 || seen.st_dev != st.st_dev || seen.st_ino != st.st_ino)
    *read = path;
  return true;
}

// The files of the account's TLS that OpenSSL reads: the trusted CAs when
// it checks certificates, the client's certificate and its key (in the
// certificate's file when it has none of its own). Kept open for the run.
bool opentlsfiles(Relay &relay) {
  TlsSettings &t = relay.link.tlssettings;
  if (t.certcheck && !t.trustfile.empty() && !opentlsfile(t.trustfile, false, &relay.tlsfiles[0], &t.trustread))
    return false;
  if (t.certfile.empty())
    return true;
  if (!opentlsfile(t.certfile, t.keyfile.empty(), &relay.tlsfiles[1], &t.certread))
    return false;
  return t.keyfile.empty() || opentlsfile(t.keyfile, true, &relay.tlsfiles[2], &t.keyread);
}

bool findsecret(Relay &relay, const char *host) {
  const Account &a = *relay.account;
  if (a.password != nullptr && !a.password->text().empty()) {
    relay.password = Secret(a.password->text());
    return true;
  }
  std::string error;
  if (!a.passwordeval.empty()) {
    if (passwordeval(a.passwordeval, &relay.password, &error, relay.link.timeouts.command) == 0)
      return true;
    fprintf(stderr, text::kSecretError, relay.configfile, error.c_str());
    return false;
  }
  std::string prompt = formatted(text::kPasswordPrompt, a.user.c_str(), host);
  if (promptpassword(prompt, &relay.password) == 0)
    return true;
  fprintf(stderr, text::kNoPassword, a.user.c_str(), host, relay.configfile);
  return false;
}

}  // namespace

bool useconfigfile(Relay &relay, const char *accountname, const char *sender, bool warn) {
  std::string error;
  if (readconfig(relay.configfile, &relay.config, &error) < 0) {
    printf(text::kConfigError, error.c_str());
    return false;
  }
  if (warn && !relay.config.ignored.empty()) {
    std::string names;
    for (const std::string &k : relay.config.ignored)
      names += (names.empty() ? "" : ", ") + k;
    fprintf(stderr, text::kIgnoredKeywords, relay.configfile, names.c_str());
  }
  relay.account = accountname != nullptr ? accountnamed(relay.config, accountname, &error)
                                       : chooseaccount(relay.config, sender, &error);
  if (relay.account == nullptr) {
    printf(text::kConfigError, error.c_str());
    return false;
  }
  relay.rfc5322dates = true;  // a run with a configuration file dates as RFC 5322 does
  const Account &chosen = *relay.account;
  if (!chosen.auth.empty() && !chosen.tls) {
    printf(text::kAuthWithoutTls,
           relay.configfile, chosen.name.c_str());
    return false;
  }
  if (!chosen.auth.empty() && chosen.user.empty()) {
    printf(text::kAuthWithoutUser, relay.configfile, chosen.name.c_str());
    return false;
  }
  // Checked for root too: a password must be its owner's alone.
  if (relay.config.holdspassword) {
    std::string why = secretfault(relay.configfile, "a password", relay.config.uid, relay.config.mode);
    if (!why.empty()) {
      printf(text::kConfigError, why.c_str());
      return false;
    }
  }
  return true;
}

bool useaccount(Relay &relay) {
  const Account &a = *relay.account;
  bool implicit = a.tls && !a.tls_starttls;
  relay.link.port = a.port > 0 ? a.port : implicit ? kSmtpsPort : kSmtpPort;
  relay.link.joinlines = true;
  if (a.tls) {
    // Loaded now, so that a run that cannot have TLS ends before connecting.
    if (crypto() == nullptr)
      return false;
    relay.link.implicittls = implicit;
    TlsSettings &t = relay.link.tlssettings;
    t.trustfile = a.tls_trust_file;
    t.fingerprint = a.tls_fingerprint;
    t.certcheck = a.tls_certcheck;
    t.certfile = a.tls_cert_file;
    t.keyfile = a.tls_key_file;
    t.hostoverride = a.tls_host_override;
    t.minversion = a.tls_min_version;
    if (!opentlsfiles(relay))
      return false;
  }
  settimeouts(relay.link.timeouts, a.timeout);
  return true;
}

const char *relayname(const Relay &relay) {
  if (relay.account == nullptr || relay.account->host.empty())
    return getserverbyfile(kServerFile);
  const char *host = relay.account->host.c_str();
  if (getenv("MAILSERVER") != nullptr)
    fprintf(stderr, text::kHostOverMailserver, host, relay.configfile);
  return host;
}

bool getsecret(Relay &relay, const char *host) {
  if (!findsecret(relay, host))
    return false;
  logsecret(relay.password);  // a relay's reply the log quotes may echo it
  return true;
}

Failure openrelay(Relay &relay, const char *sender, const char **hostname) {
  localnames(relay);  // first: a run that cannot connect names its notices so too
  const char *host = relayname(relay);
  *hostname = host;
  Failure f;
  f.fault = Fault::kLocal;
  if (host == nullptr)
    return f;
  if (relay.account != nullptr && !relay.account->auth.empty() && !getsecret(relay, host)) {
    f.phase = Phase::kAuth;
    return f;
  }
  if ((f = reopenrelay(relay, host)))
    return f;
  connectednames(relay, sender);
  return f;
}

Failure reopenrelay(Relay &relay, const char *host) {
  SessionOptions o;
  o.account = relay.account;
  o.helo = relay.account != nullptr && !relay.account->domain.empty() ? relay.account->domain.c_str()
                                                                      : relay.host_name;
  o.password = &relay.password;
  return opensession(relay.link, host, o);
}

void localnames(Relay &relay) {
  if (relay.account == nullptr || !relay.account->domain.empty())
    return;
  snprintf(relay.host_name, sizeof relay.host_name, "%s", fullhostname().c_str());
}

void connectednames(Relay &relay, const char *sender) {
  if (relay.account == nullptr || !relay.account->domain.empty())
    return;
  if (relay.host_name[0] == '\0')
    snprintf(relay.host_name, sizeof relay.host_name, "%s", addressliteral(relay.link.sockt()).c_str());
  unconnectednames(relay, sender);
}

void unconnectednames(Relay &relay, const char *sender) {
  if (relay.account == nullptr || !relay.account->domain.empty())
    return;
  relay.maildomain = domainof(sender);
  if (relay.maildomain.empty())
    relay.maildomain = relay.host_name;
}

namespace {

// A Message-ID at domain; "" after saying why none can be made.
std::string messageid(time_t now, const char *domain) {
  unsigned char random[16];
  char hex[33];
  // The system's generator: OpenSSL's is loaded only for TLS and AUTH.
  if (getentropy(random, sizeof random) != 0) {
    fprintf(stderr, text::kNoMessageId, strerror(errno));
    return "";
  }
  for (size_t i = 0; i < sizeof random; ++i)
    snprintf(hex + 2 * i, 3, "%02x", random[i]);
  return "Message-ID: <" + std::to_string(static_cast<long long>(now)) + "." + std::to_string(getpid()) + "." +
         hex + "@" + domain + ">";
}

}  // namespace

HeaderRules headerrules(const Relay &relay, const char *sender) {
  const Account &a = *relay.account;
  HeaderRules rules;
  if (a.set_from_header != 0 && sender[0] != '\0')  // none for a notice's null sender
    rules.from = std::string("From: ") + sender;
  rules.replacefrom = a.set_from_header == 2;
  time_t now = time(nullptr);
  if (a.set_date_header)
    rules.date = "Date: " + rfc5322date(now);
  if (a.set_msgid_header) {
    const char *domain = !a.domain.empty()           ? a.domain.c_str()
                         : !relay.maildomain.empty() ? relay.maildomain.c_str()
                                                     : relay.host_name;
    rules.msgid = messageid(now, domain);
  }
  rules.removebcc = a.remove_bcc_headers;
  return rules;
}

Envelope envelopefor(const Relay &relay, const char *sender) {
  Envelope e;
  e.sender = sender;
  e.extended = relay.account != nullptr;
  if (relay.account != nullptr) {
    e.notify = relay.account->dsn_notify;
    e.ret = relay.account->dsn_return;
  }
  return e;
}

Notice noticefor(const Relay &relay, const std::string &to) {
  Notice n;
  n.to = to;
  n.domain = relay.account != nullptr && !relay.account->domain.empty() ? relay.account->domain : relay.maildomain;
  n.host = relay.host_name;
  n.rfc5322date = relay.rfc5322dates;
  return n;
}
