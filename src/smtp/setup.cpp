#include "setup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clientlib.h"
#include "crypto.h"
#include "localname.h"
#include "maillog.h"
#include "password.h"
#include "report.h"
#include "run.h"
#include "timestamp.h"
#include "texts.h"
#include "trust.h"

#ifndef SEND_VERSION
#define SEND_VERSION "unknown"
#endif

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
bool opentlsfiles(Run &run) {
  TlsSettings &t = run.link.tlssettings;
  if (t.certcheck && !t.trustfile.empty() && !opentlsfile(t.trustfile, false, &run.tlsfiles[0], &t.trustread))
    return false;
  if (t.certfile.empty())
    return true;
  if (!opentlsfile(t.certfile, t.keyfile.empty(), &run.tlsfiles[1], &t.certread))
    return false;
  return t.keyfile.empty() || opentlsfile(t.keyfile, true, &run.tlsfiles[2], &t.keyread);
}

}  // namespace

// A closed standard descriptor would be taken by the socket: the transcript
// would go into the SMTP session, or the text be read from it.
void openstandardfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

const char *sendversion() { return SEND_VERSION; }

bool useconfig(Run &run, bool sendergiven, const char *accountname, bool warn) {
  std::string error;
  if (readconfig(run.configfile, &run.config, &error) < 0) {
    printf(text::kConfigError, error.c_str());
    return false;
  }
  if (warn && !run.config.ignored.empty()) {
    std::string names;
    for (const std::string &k : run.config.ignored)
      names += (names.empty() ? "" : ", ") + k;
    fprintf(stderr, text::kIgnoredKeywords, run.configfile, names.c_str());
  }
  run.account = accountname != nullptr ? accountnamed(run.config, accountname, &error)
                                       : chooseaccount(run.config, sendergiven ? run.whofrom : "", &error);
  if (run.account == nullptr) {
    printf(text::kConfigError, error.c_str());
    return false;
  }
  run.rfc5322dates = true;  // a run with a configuration file dates as RFC 5322 does
  const Account &chosen = *run.account;
  if (!chosen.auth.empty() && !chosen.tls) {
    printf(text::kAuthWithoutTls,
           run.configfile, chosen.name.c_str());
    return false;
  }
  if (!chosen.auth.empty() && chosen.user.empty()) {
    printf(text::kAuthWithoutUser, run.configfile, chosen.name.c_str());
    return false;
  }
  // Checked for root too: a password must be its owner's alone.
  if (run.config.holdspassword) {
    std::string why = secretfault(run.configfile, "a password", run.config.uid, run.config.mode);
    if (!why.empty()) {
      printf(text::kConfigError, why.c_str());
      return false;
    }
  }
  if (!sendergiven) {
    std::string own;
    if (ownsender(run.config, chosen, &own, &error) == 0)
      snprintf(run.whofrom, sizeof run.whofrom, "%s", own.c_str());
    else if (!run.whoto.empty()) {  // send's own message; sendbags' go from the null sender
      printf(text::kConfigError, error.c_str());
      return false;
    }
  }
  const Account &a = *run.account;
  bool implicit = a.tls && !a.tls_starttls;
  run.link.port = a.port > 0 ? a.port : implicit ? kSmtpsPort : kSmtpPort;
  run.link.joinlines = true;
  if (a.tls) {
    // Loaded now, so that a run that cannot have TLS ends before connecting.
    if (crypto() == nullptr)
      return false;
    run.link.implicittls = implicit;
    TlsSettings &t = run.link.tlssettings;
    t.trustfile = a.tls_trust_file;
    t.fingerprint = a.tls_fingerprint;
    t.certcheck = a.tls_certcheck;
    t.certfile = a.tls_cert_file;
    t.keyfile = a.tls_key_file;
    t.hostoverride = a.tls_host_override;
    t.minversion = a.tls_min_version;
    if (!opentlsfiles(run))
      return false;
  }
  settimeouts(run.link.timeouts, run.account->timeout);
  return true;
}

void startsignals() {
  // A reader of the transcript that went away must not stop the run: the
  // notice is still due. Writes to the relay never raise it either.
  signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD survives exec, and makes the kernel reap children
  // unasked: passwordeval's shell could then never be waited for.
  signal(SIGCHLD, SIG_DFL);
}

int startprogram(int argc, char **argv, const char *name, const char *usage) {
  openstandardfds();
  startsignals();
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf(text::kVersion, name, SEND_VERSION);
    return 0;
  }
  return -1;
}

const char *relayname(const Run &run) {
  if (run.account == nullptr || run.account->host.empty())
    return getserverbyfile(kServerFile);
  const char *host = run.account->host.c_str();
  if (getenv("MAILSERVER") != nullptr)
    fprintf(stderr, text::kHostOverMailserver, host, run.configfile);
  return host;
}

namespace {

int findsecret(Run &run, const char *host) {
  const Account &a = *run.account;
  if (a.password != nullptr && !a.password->text().empty()) {
    run.password = Secret(a.password->text());
    return 0;
  }
  std::string error;
  if (!a.passwordeval.empty()) {
    if (passwordeval(a.passwordeval, &run.password, &error, run.link.timeouts.command) == 0)
      return 0;
    fprintf(stderr, text::kSecretError, run.configfile, error.c_str());
    return 1;
  }
  std::string prompt = "Password for " + a.user + " at " + host + ": ";
  if (promptpassword(prompt, &run.password) == 0)
    return 0;
  fprintf(stderr, text::kNoPassword,
          a.user.c_str(), host, run.configfile);
  return 1;
}

}  // namespace

int getsecret(Run &run, const char *host) {
  int status = findsecret(run, host);
  if (status == 0)
    logsecret(run.password);  // a relay's reply the log quotes may echo it
  return status;
}

int startsession(Run &run, const char **hostname) {
  const char *host = relayname(run);
  *hostname = host;
  if (host == nullptr) {
    fprintf(stderr, text::kNoServerName, kServerFile);
    fprintf(stderr, text::kFixServerFile);
    return 1;
  }
  if (run.account != nullptr && !run.account->auth.empty()) {
    if (int status = getsecret(run, host))
      return status;
  }
  localnames(run);
  SessionOptions o;
  o.account = run.account;
  o.helo = run.account != nullptr && !run.account->domain.empty() ? run.account->domain.c_str() : run.host_name;
  o.password = &run.password;
  if (Failure f = opensession(run.link, host, o))
    return reportfailure(f, run.link, host);
  connectednames(run);
  return 0;
}

void localnames(Run &run) {
  if (run.account == nullptr || !run.account->domain.empty())
    return;
  snprintf(run.host_name, sizeof run.host_name, "%s", fullhostname().c_str());
}

void connectednames(Run &run) {
  if (run.account == nullptr || !run.account->domain.empty())
    return;
  if (run.host_name[0] == '\0')
    snprintf(run.host_name, sizeof run.host_name, "%s", addressliteral(run.link.sockt()).c_str());
  unconnectednames(run);
}

void unconnectednames(Run &run) {
  if (run.account == nullptr || !run.account->domain.empty())
    return;
  run.maildomain = domainof(run.whofrom);
  if (run.maildomain.empty())
    run.maildomain = run.host_name;
}

HeaderRules headerrules(const Run &run) {
  const Account &a = *run.account;
  HeaderRules rules;
  if (a.set_from_header != 0 && run.whofrom[0] != '\0')  // none for a notice's null sender
    rules.from = std::string("From: ") + run.whofrom;
  rules.replacefrom = a.set_from_header == 2;
  time_t now = time(nullptr);
  if (a.set_date_header)
    rules.date = "Date: " + rfc5322date(now);
  if (a.set_msgid_header) {
    unsigned char random[16];
    char hex[33];
    // The system's generator: OpenSSL's is loaded only for TLS and AUTH.
    if (getentropy(random, sizeof random) == 0) {
      for (size_t i = 0; i < sizeof random; ++i)
        snprintf(hex + 2 * i, 3, "%02x", random[i]);
      const char *domain = !a.domain.empty()         ? a.domain.c_str()
                           : !run.maildomain.empty() ? run.maildomain.c_str()
                                                     : run.host_name;
      rules.msgid = "Message-ID: <" + std::to_string(static_cast<long long>(now)) + "." +
                    std::to_string(getpid()) + "." + hex + "@" + domain + ">";
    } else {
      fprintf(stderr, text::kNoMessageId,
              strerror(errno));
    }
  }
  rules.removebcc = a.remove_bcc_headers;
  return rules;
}

Envelope envelopefor(const Run &run, const char *sender) {
  Envelope e;
  e.sender = sender;
  e.extended = run.account != nullptr;
  if (run.account != nullptr) {
    e.notify = run.account->dsn_notify;
    e.ret = run.account->dsn_return;
  }
  return e;
}

void recordverdicts(Run &run, const std::vector<Verdict> &verdicts) {
  for (size_t i = 0; i < verdicts.size() && i < run.whoto.size(); ++i) {
    recipient &r = run.whoto[i];
    const std::string &reply = verdicts[i].text.empty() ? verdicts[i].reply.text : verdicts[i].text;
    r.reason.assign(reply, 0, std::min(reply.size(), static_cast<size_t>(kTextSize - 1)));
    r.accepted = verdicts[i].accepted;
    run.sendok = run.sendok || r.accepted;
    run.sendbounce = run.sendbounce || !r.accepted;
  }
}
