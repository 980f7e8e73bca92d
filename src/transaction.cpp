#include "transaction.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <unistd.h>

#include "auth.h"
#include "clientlib.h"
#include "run.h"
#include "timestamp.h"

namespace {

int lostreply(Link &link, const char *host, const char *commandtext) {
  char what[kCommandSize + 32];
  snprintf(what, sizeof what, "the reply to %s", commandtext);
  return lost(link, host, what);
}

// A refused HELO, MAIL FROM or DATA ends the run.
int refusal(Link &link, const char *reply) {
  if (strtol(reply, nullptr, 10) == 999) {
    close_server(link);
    fprintf(stderr, "Sorry, you can't post from this machine.\n");
  } else {
    char shown[kLineSize];
    printable(reply, shown, sizeof shown);
    fprintf(stderr, "*** Remote error: %s\n", shown);
    close_server(link);
  }
  return 1;
}

// The relay's text after its code; a backslash stands for a line break.
void echoreply(const char *reply) {
  if (strlen(reply) < 5)
    return;
  char shown[kLineSize];
  printable(reply + 4, shown, sizeof shown);
  for (const char *p = shown; *p != '\0'; ++p)
    putchar(*p == '\\' ? '\n' : *p);
}

int readerror(const char *what) {
  fprintf(stderr, "Error reading the message from standard input: %s; %s\n", strerror(errno), what);
  return 1;
}

// The relay: the account's host, else MAILSERVER, else the server file.
const char *relayname(const Run &run) {
  if (run.account == nullptr || run.account->host.empty())
    return getserverbyfile(kServerFile);
  const char *host = run.account->host.c_str();
  if (getenv("MAILSERVER") != nullptr)
    fprintf(stderr, "Using the host %s of %s, not MAILSERVER.\n", host, run.configfile);
  return host;
}

// The secret for AUTH, before any connection: the password, what
// passwordeval prints, or what the user types at a prompt. 0, or the exit
// status after the reason was printed.
int getsecret(Run &run, const char *host) {
  const Account &a = *run.account;
  if (!a.password.empty()) {
    run.password = Secret(a.password);
    return 0;
  }
  std::string error;
  if (!a.passwordeval.empty()) {
    if (passwordeval(a.passwordeval, &run.password, &error) == 0)
      return 0;
    fprintf(stderr, "%s: %s\n", run.configfile, error.c_str());
    return 1;
  }
  std::string prompt = "Password for " + a.user + " at " + host + ": ";
  if (promptpassword(prompt, &run.password) == 0)
    return 0;
  fprintf(stderr, "No password for %s at %s: there is no terminal to ask on; set password or passwordeval in %s.\n",
          a.user.c_str(), host, run.configfile);
  return 1;
}

// AUTH with the account's user and secret; 0 to go on, else the exit
// status. The transcript shows the mechanism, never what is sent with it.
int authenticate(Run &run, const char *host) {
  Link &link = run.link;
  const Account &a = *run.account;
  Mechanism wanted = Mechanism::kNone;
  parsemechanism(a.auth, &wanted);
  const char *offered = capability(link, "AUTH");
  char shownoffer[kLineSize];
  printable(offered != nullptr ? offered : "", shownoffer, sizeof shownoffer);
  if (offered == nullptr) {
    fprintf(stderr, "%s offers no AUTH, and the configuration asks for it.\n", host);
    close_server(link);
    return 1;
  }
  Mechanism m = choosemechanism(offered, wanted);
  if (m == Mechanism::kNone) {
    fprintf(stderr, "%s offers AUTH %s, and none of it is what the configuration asks for (%s).\n", host, shownoffer,
            wanted == Mechanism::kNone ? "SCRAM-SHA-256, PLAIN or LOGIN" : mechanismname(wanted));
    close_server(link);
    return 1;
  }
  const char *name = mechanismname(m);
  SaslClient sasl(m, a.user, run.password, host, link.port);
  Secret response;
  if (sasl.initial(&response) < 0) {
    fprintf(stderr, "AUTH %s with %s: %s\n", name, host, sasl.error().c_str());
    close_server(link);
    return 1;
  }
  link.sock.timeout_ms = link.timeouts.command;
  std::string shown = std::string("AUTH ") + name + (response.text().empty() ? "" : " ********");
  Secret line;  // built in place: no copy of the credentials is left behind
  line.text().reserve(strlen(name) + response.text().size() + 16);
  line.text().append("AUTH ").append(name);
  if (!response.text().empty())
    line.text().append(" ").append(response.text());
  line.text().append("\r\n");
  put_secret(link, shown.c_str(), line.text());
  char reply[kLineSize];
  for (;;) {
    if (get_server(link, reply, kLineSize) < 0)
      return lostreply(link, host, shown.c_str());
    if (strncmp(reply, "334", 3) != 0)
      break;
    bool failed = sasl.respond(strlen(reply) > 4 ? reply + 4 : "", &response) < 0;
    line.wipe();
    line.text().reserve(response.text().size() + 2);
    line.text().append(response.text()).append("\r\n");
    sockwrite(link.sock, line.text().data(), line.text().size());
    if (failed) {  // "*" cancelled the exchange; the relay's answer changes nothing
      get_server(link, reply, kLineSize);
      fprintf(stderr, "Authentication with %s failed: %s\n", host, sasl.error().c_str());
      close_server(link);
      return 1;
    }
  }
  if (reply[0] != '2')
    return refusal(link, reply);
  if (!sasl.verified()) {
    fprintf(stderr, "Authentication with %s failed: %s\n", host, sasl.error().c_str());
    close_server(link);
    return 1;
  }
  return 0;
}

// The fields that complete the message, from the account's rules.
HeaderRules headerrules(const Run &run) {
  const Account &a = *run.account;
  HeaderRules rules;
  if (a.set_from_header != 0)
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
      const char *domain = a.domain.empty() ? run.host_name : a.domain.c_str();
      rules.msgid = "Message-ID: <" + std::to_string(static_cast<long long>(now)) + "." +
                    std::to_string(getpid()) + "." + hex + "@" + domain + ">";
    } else {
      fprintf(stderr, "Warning: no random bytes for a Message-ID (%s); the message goes without one.\n",
              strerror(errno));
    }
  }
  rules.removebcc = a.remove_bcc_headers;
  return rules;
}

bool ascii(const char *text) {
  for (; *text != '\0'; ++text)
    if (static_cast<unsigned char>(*text) > 127)
      return false;
  return true;
}

// The parameters of MAIL FROM that the relay offers and the run needs: SIZE
// for a regular file, SMTPUTF8 for an address that is not ASCII, RET for
// DSN. 0 to go on, else the exit status: a message too large, or such an
// address for a relay that does not take it, ends the run before MAIL FROM.
int mailparameters(Run &run, const char *host, const HeaderRules &rules, std::string *params) {
  Link &link = run.link;
  const Account &a = *run.account;
  if (const char *limit = capability(link, "SIZE")) {
    long long size = textsize();
    if (size >= 0) {
      size += static_cast<long long>(strlen(receivedline(run.host_name))) + 2 + 3;  // trace line, dot line
      for (const std::string *field : {&rules.from, &rules.date, &rules.msgid})
        if (!field->empty())
          size += static_cast<long long>(field->size()) + 2;  // may be added
      long long most = atoll(limit);
      if (most > 0 && size > most) {
        fprintf(stderr, "The message takes %lld bytes on the wire, more than the %lld that %s takes.\n", size, most,
                host);
        close_server(link);
        return 1;
      }
      *params += " SIZE=" + std::to_string(size);
    }
  }
  // RFC 6152 allows it for 7-bit text too, and the text is sent as it is.
  if (capability(link, "8BITMIME") != nullptr)
    *params += " BODY=8BITMIME";
  const char *wide = ascii(run.whofrom) ? nullptr : run.whofrom;
  for (int i = 0; i < run.whotocount && wide == nullptr; ++i)
    if (!ascii(run.whoto[i].address))
      wide = run.whoto[i].address;
  if (wide != nullptr) {
    if (capability(link, "SMTPUTF8") == nullptr) {
      fprintf(stderr, "%s does not offer SMTPUTF8, and the address %s is not ASCII.\n", host, wide);
      close_server(link);
      return 1;
    }
    *params += " SMTPUTF8";
  }
  if (!a.dsn_notify.empty() || !a.dsn_return.empty()) {
    if (capability(link, "DSN") == nullptr)
      fprintf(stderr, "%s does not offer DSN: dsn_notify and dsn_return are not used.\n", host);
    else if (!a.dsn_return.empty())
      *params += " RET=" + a.dsn_return;
  }
  return 0;
}

// Reads and drops the replies to commands sent ahead, after a refusal.
void drain(Link &link, int count) {
  char reply[kLineSize];
  while (count-- > 0 && get_server(link, reply, kLineSize) == 0)
    ;
}

// MAIL FROM, a RCPT TO for each recipient with its verdict, and DATA when
// it is due; with PIPELINING all of them go out in one write and the
// replies are judged in order, as they would be one by one. 0 with the
// reply to DATA in reply (when some recipient was accepted), else the exit
// status.
int envelope(Run &run, const char *host, const HeaderRules &rules, char *reply) {
  Link &link = run.link;
  const Timeouts &limits = link.timeouts;
  std::string params, notify;
  if (run.account != nullptr) {
    if (int status = mailparameters(run, host, rules, &params))
      return status;
    if (!run.account->dsn_notify.empty() && capability(link, "DSN") != nullptr)
      notify = " NOTIFY=" + run.account->dsn_notify;
  }
  bool pipelining = run.account != nullptr && capability(link, "PIPELINING") != nullptr;
  // RFC 5321's grammar has no space after the colon, and some relays hold
  // to it; the plain run keeps the form it has always sent.
  const char *space = run.account != nullptr ? "" : " ";
  char mail[kCommandSize];
  snprintf(mail, sizeof mail, "MAIL FROM:%s<%.255s>%s", space, run.whofrom, params.c_str());
  auto rcpt = [&](int i, char *out) {
    snprintf(out, kCommandSize, "RCPT TO:%s<%.255s>%s", space, run.whoto[i].address, notify.c_str());
  };
  char generic[kCommandSize];
  if (pipelining) {
    sockhold(link.sock);
    queue_server(link, mail);
    for (int i = 0; i < run.whotocount; ++i) {
      rcpt(i, generic);
      queue_server(link, generic);
    }
    queue_server(link, "DATA");
    link.sock.timeout_ms = limits.command;
    sockflush(link.sock);  // a failed send shows as a lost reply below
    if (link.lost() == SockStream::kOutOfStep) {
      outofstep(link);  // none of the group went out, and none is shown
      return 1;
    }
  }
  // Sends a command, or shows the one sent ahead, and reads its reply.
  auto step = [&](const char *command, int timeout) {
    if (pipelining)
      echo_server(command);
    else
      put_server(link, command);
    link.sock.timeout_ms = timeout;
    return get_server(link, reply, kLineSize);
  };

  if (step(mail, limits.command) < 0)
    return lostreply(link, host, mail);
  if (reply[0] != '2') {
    if (pipelining)
      drain(link, run.whotocount + 1);
    return refusal(link, reply);
  }
  for (int i = 0; i < run.whotocount; ++i) {
    recipient &r = run.whoto[i];
    rcpt(i, generic);
    if (step(generic, limits.command) < 0)
      return lostreply(link, host, generic);
    // The whole reply, cut to what the table holds.
    snprintf(r.reason, sizeof r.reason, "%.255s", reply);
    if (reply[0] == '2') {
      fprintf(stderr, "*** Accepted: %s\n", r.address);
      run.sendok = r.accepted = 1;
    } else {
      run.sendbounce = 1;
      fprintf(stderr, "*** Email address not accepted: %s\n", r.address);
    }
  }
  if (!run.sendok && !pipelining)
    return 0;
  if (step("DATA", limits.data) < 0)
    return lostreply(link, host, "DATA");
  if (!run.sendok) {
    // DATA went ahead for nobody: a relay that still wants the text gets
    // an empty one, which it cannot deliver to anyone.
    if (reply[0] == '3') {
      sockprintf(link.sock, ".\r\n");
      if (get_server(link, reply, kLineSize) < 0)
        return lost(link, host, "the reply to an empty message");
    }
    return 0;
  }
  if (reply[0] != '2' && reply[0] != '3')
    return refusal(link, reply);
  return 0;
}

// STARTTLS and EHLO again, on a link whose EHLO reply is in; 0 to go on,
// else the exit status. Mail never goes in the clear when TLS was asked for.
int secure(Run &run, const char *host, const char *ehlo, bool ehloknown) {
  Link &link = run.link;
  if (!ehloknown || capability(link, "STARTTLS") == nullptr) {
    fprintf(stderr, "%s does not offer STARTTLS, and the configuration asks for TLS.\n", host);
    close_server(link);
    return 1;
  }
  char reply[kLineSize];
  if (command(link, "STARTTLS", reply, link.timeouts.command) < 0)
    return lostreply(link, host, "STARTTLS");
  if (reply[0] != '2')
    return refusal(link, reply);
  if (sockwaiting(link.sock)) {
    // Text sent before the handshake would pass for replies under TLS.
    fprintf(stderr, "%s sent more after its reply to STARTTLS; none of it is read.\n", host);
    drop_server(link);
    return 1;
  }
  if (starttls(link, host) < 0) {
    drop_server(link);
    return 1;
  }
  std::vector<std::string> lines;
  if (command(link, ehlo, reply, link.timeouts.command, &lines) < 0)
    return lostreply(link, host, ehlo);
  if (reply[0] != '2')
    return refusal(link, reply);
  setcapabilities(link, lines);
  return 0;
}

// EHLO with a configuration file (HELO when the relay does not know it),
// HELO without; then TLS when the file asks for it. 0 to go on, else the
// exit status.
int hello(Run &run, const char *host) {
  Link &link = run.link;
  char ehlo[kCommandSize];
  char generic[kCommandSize];
  char reply[kLineSize];
  if (run.account == nullptr) {
    snprintf(generic, sizeof generic, "HELO %.255s", run.host_name);
    if (command(link, generic, reply, link.timeouts.command) < 0)
      return lostreply(link, host, generic);
    return reply[0] == '2' ? 0 : refusal(link, reply);
  }
  const char *domain = run.account->domain.empty() ? run.host_name : run.account->domain.c_str();
  snprintf(ehlo, sizeof ehlo, "EHLO %.255s", domain);
  std::vector<std::string> lines;
  if (command(link, ehlo, reply, link.timeouts.command, &lines) < 0)
    return lostreply(link, host, ehlo);
  bool ehloknown = reply[0] == '2';
  if (ehloknown) {
    setcapabilities(link, lines);
  } else {
    int code = atoi(reply);
    // RFC 5321 4.1.4: a relay that does not know EHLO still knows HELO.
    if (code != 500 && code != 502 && code != 504 && code != 550)
      return refusal(link, reply);
    snprintf(generic, sizeof generic, "HELO %.255s", domain);
    if (command(link, generic, reply, link.timeouts.command) < 0)
      return lostreply(link, host, generic);
    if (reply[0] != '2')
      return refusal(link, reply);
  }
  if (run.account->tls && !link.implicittls) {
    if (int status = secure(run, host, ehlo, ehloknown))
      return status;
  }
  if (!run.account->auth.empty())
    return authenticate(run, host);
  return 0;
}

}  // namespace

// Sends a command and reads its whole reply into reply (kLineSize bytes).
int command(Link &link, const char *text, char *reply, int timeout, std::vector<std::string> *lines) {
  link.sock.timeout_ms = timeout;
  put_server(link, text);
  return get_server(link, reply, kLineSize, lines);
}

// A reply that never came ends the run, and no notice is written. QUIT is
// tried only on a link that the relay merely closed: one that went silent
// or was reset would not take it.
int lost(Link &link, const char *host, const char *what, bool maybedelivered) {
  SockStream::State why = link.lost();
  if (why == SockStream::kOutOfStep) {
    outofstep(link, maybedelivered);  // nothing was sent, nothing awaited
    return 1;
  }
  if (why == SockStream::kTimedOut)
    fprintf(stderr, "Timed out waiting for %s from %s.%s\n", what, host,
            maybedelivered ? " The message may have been delivered: check before sending it again." : "");
  else
    fprintf(stderr, "Lost the connection to %s while waiting for %s.\n", host, what);
  if (why == SockStream::kClosed)
    close_server(link);
  else
    drop_server(link);
  return 1;
}

int sendmessage(Run &run, const char *host, FILE *in, const HeaderRules *rules) {
  Link &link = run.link;
  // The text goes out in large writes; reading the reply flushes them.
  link.sock.timeout_ms = link.timeouts.text;
  sockhold(link.sock);
  sockprintf(link.sock, "%s\r\n", receivedline(run.host_name));
  if (in != nullptr && sendtext(in, &link.sock, "\r\n", run.copy, rules) < 0) {
    int err = errno;
    drop_server(link);  // no dot line: the relay drops the transaction
    errno = err;
    return -1;
  }
  sockprintf(link.sock, ".\r\n");
  if (sockflush(link.sock) < 0 && link.lost() == SockStream::kTimedOut) {
    fprintf(stderr, "Timed out sending the message text to %s.\n", host);
    drop_server(link);
    return -2;
  }
  if (link.lost() == SockStream::kOutOfStep) {
    outofstep(link);  // no dot line went out: nothing is delivered
    return -3;
  }
  link.sock.timeout_ms = link.timeouts.dot;
  return 0;
}

void printable(const char *text, char *out, int size) {
  int n = 0;
  for (; *text != '\0' && n < size - 1; ++text, ++n) {
    unsigned char c = static_cast<unsigned char>(*text);
    out[n] = (c < 32 && c != '\t') || c == 127 ? '?' : *text;
  }
  if (size > 0)
    out[n] = '\0';
}

int opensession(Run &run, const char **hostname) {
  const char *host = relayname(run);
  *hostname = host;
  if (host == nullptr) {
    fprintf(stderr, "Can't get the name of the news server from %s.\n", kServerFile);
    fprintf(stderr, "Either fix this file, or put MAILSERVER in your enviroment.\n");
    return 1;
  }
  if (run.account != nullptr && !run.account->auth.empty()) {
    if (int status = getsecret(run, host))
      return status;
  }
  Link &link = run.link;
  int code = server_init(link, host);
  if (link.tlsfailed)
    return 1;
  if (link.sockt() < 0) {
    printf("Couldn't connect to %s mail server, try again later.\n", host);
    return 1;
  }
  if (link.lost() != SockStream::kOk)
    return lost(link, host, "the greeting");
  printf("Connnection handle %i\n", code);
  if (handle_server_response(code, host) < 0) {
    close_server(link);
    return 1;
  }

  return hello(run, host);
}

int transaction(Run &run) {
  const char *host;
  if (int status = opensession(run, &host))
    return status;
  Link &link = run.link;
  HeaderRules rules;
  if (run.account != nullptr)
    rules = headerrules(run);
  char reply[kLineSize];
  if (int status = envelope(run, host, rules, reply))
    return status;
  if (run.sendok) {
    if (int r = sendmessage(run, host, stdin, run.account != nullptr ? &rules : nullptr)) {
      if (r == -1)
        readerror("the message was not sent");
      return 1;
    }
    if (get_server(link, reply, kLineSize) < 0)
      return lost(link, host, "the reply to the end of the message", true);
    if (reply[0] != '2') {
      close_server(link);
      printf("Article not accepted by server; not posted.\n");
      echoreply(reply);
      return 1;
    }
  }
  if (sendtext(stdin, nullptr, "\n", run.copy) < 0) {
    readerror("no notice was written");
    close_server(link);
    return 1;
  }
  // Out of step before QUIT, the verdicts read may not be the relay's.
  return close_server(link, run.sendok) < 0 ? 1 : 0;
}
