#include "localname.h"
#include "session.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ascii.h"
#include "auth.h"
#include "clientlib.h"
#include "maillog.h"
#include "config.h"
#include "texts.h"

namespace {

int readreply(Link &link, Reply *reply, int timeout) {
  link.sock.timeout_ms = timeout;
  return get_server(link, reply, kLineSize);
}

// A command and its whole reply.
int exchange(Link &link, const char *text, Reply *reply, int timeout) {
  link.sock.timeout_ms = timeout;
  long long sent = nowms();
  put_server(link, text);
  int r = readreply(link, reply, timeout);
  if (r == 0)
    roundtrip(link, sent);
  return r;
}

// A relay may echo the command it answers: what was sent as a credential
// (any of sent, or the password itself) is masked in its reply, which the
// transcript, the failure and a bag may show.
Reply maskcredentials(const Reply &reply, const std::vector<Secret> &sent, const Secret &password) {
  constexpr size_t kShortest = 4;  // shorter ones ("=", "*") say nothing, and could be anywhere
  Secret shown{reply.text};
  auto mask = [&](const std::string &credential) {
    if (credential.size() < kShortest)
      return;
    for (size_t at; (at = shown.text().find(credential)) != std::string::npos;)
      shown.text().replace(at, credential.size(), "********");
  };
  for (const Secret &s : sent)
    mask(s.text());
  mask(password.text());
  return parsereply(shown.text().substr(0, kLineSize - 1));
}

// A failure of AUTH, the client's or the exchange's, with its detail:
// QUIT follows.
Failure authfailure(std::string detail) {
  Failure f;
  f.fault = Fault::kAuth;
  f.phase = Phase::kAuth;
  f.quit = true;
  f.detail = std::move(detail);
  return f;
}

// "AUTH NAME" with the initial response, if any, built in place: no copy
// of the credentials is left behind. What the transcript shows of it.
std::string sendauth(Link &link, const char *name, const Secret &response) {
  link.sock.timeout_ms = link.timeouts.command;
  std::string shown = std::string("AUTH ") + name + (response.text().empty() ? "" : " ********");
  Secret line;
  line.text().reserve(strlen(name) + response.text().size() + 16);
  line.text().append("AUTH ").append(name);
  if (!response.text().empty())
    line.text().append(" ").append(response.text());
  line.text().append("\r\n");
  put_secret(link, shown.c_str(), line.text());
  return shown;
}

enum class Challenges { kAnswered, kLost, kCancelled };

// The relay's 334s answered until a reply that is none, into *reply, each
// response sent kept in *sent. kCancelled when the client sent "*" (the
// relay's answer to it read), kLost when a reply did not come.
Challenges answerchallenges(Link &link, SaslClient &sasl, Reply *reply, std::vector<Secret> *sent) {
  Secret response, line;
  for (;;) {
    if (readreply(link, reply, link.timeouts.command) < 0)
      return Challenges::kLost;
    if (!reply->challenge())
      return Challenges::kAnswered;
    bool cancelled = sasl.respond(reply->text.size() > 4 ? reply->text.c_str() + 4 : "", &response) < 0;
    line.wipe();
    line.text().reserve(response.text().size() + 2);
    line.text().append(response.text()).append("\r\n");
    sockwrite(link.sock, line.text().data(), line.text().size());
    sent->emplace_back(response.text());
    if (cancelled) {  // the relay's answer changes nothing
      get_server(link, reply, kLineSize);
      return Challenges::kCancelled;
    }
  }
}

// AUTH with the account's user and secret. The transcript shows the
// mechanism, never what is sent with it.
Failure authenticate(Link &link, const char *host, const Account &a, const Secret &password) {
  Mechanism wanted = Mechanism::kNone;
  parsemechanism(a.auth, &wanted);
  const char *offered = capability(link, "AUTH");
  if (offered == nullptr)
    return authfailure(formatted(text::kNoAuthOffered, host));
  Mechanism m = choosemechanism(offered, wanted);
  if (m == Mechanism::kNone)
    return authfailure(formatted(text::kNoAuthMatch, host, printable(offered).c_str(),
                                 wanted == Mechanism::kNone ? text::kAuthDefaults : mechanismname(wanted)));
  const char *name = mechanismname(m);
  SaslClient sasl(m, a.user, password, host, link.port);
  Secret response;
  if (sasl.initial(&response) < 0)
    return authfailure(formatted(text::kAuthMechanismError, name, host, sasl.error().c_str()));
  std::string shown = sendauth(link, name, response);
  std::vector<Secret> sent;
  sent.emplace_back(response.text());
  Reply reply;
  switch (answerchallenges(link, sasl, &reply, &sent)) {
    case Challenges::kLost:
      return lostreply(link, Phase::kAuth, "the reply to " + shown);
    case Challenges::kCancelled:
      return authfailure(formatted(text::kAuthFailed, host, sasl.error().c_str()));
    case Challenges::kAnswered:
      break;
  }
  Reply masked = maskcredentials(reply, sent, password);
  if (!masked.positive())
    return refused(Phase::kAuth, masked);
  if (!sasl.verified())
    return authfailure(formatted(text::kAuthFailed, host, sasl.error().c_str()));
  return Failure{};
}

// STARTTLS and EHLO again, on a link whose EHLO reply is in. Mail never goes
// in the clear when TLS was asked for.
Failure secure(Link &link, const char *host, const char *ehlo, bool ehloknown) {
  Failure f;
  f.fault = Fault::kTls;
  f.phase = Phase::kStartTls;
  if (!ehloknown || capability(link, "STARTTLS") == nullptr) {
    f.detail = formatted(text::kNoStartTls, host);
    f.quit = true;
    return f;
  }
  Reply reply;
  if (command(link, "STARTTLS", &reply, link.timeouts.command) < 0)
    return lostreply(link, Phase::kStartTls, "the reply to STARTTLS");
  if (!reply.positive())
    return refused(Phase::kStartTls, reply);
  if (sockwaiting(link.sock)) {
    // Text sent before the handshake would pass for replies under TLS.
    f.detail = formatted(text::kAfterStartTls, host);
    return f;
  }
  if (starttls(link, host) < 0)
    return f;  // the TLS layer said why
  if (exchange(link, ehlo, &reply, link.timeouts.command) < 0)
    return lostreply(link, Phase::kHello, std::string("the reply to ") + ehlo);
  if (!reply.positive())
    return refused(Phase::kHello, reply);
  setcapabilities(link, reply.lines);
  return Failure{};
}

// EHLO with an account (HELO when the relay does not know it), HELO
// without; then TLS and AUTH as the account asks.
Failure hello(Link &link, const char *host, const SessionOptions &options) {
  SessionOptions o = options;
  std::string literal;
  if (o.account != nullptr && *o.helo == '\0') {
    literal = addressliteral(link.sockt());
    o.helo = literal.c_str();
  }
  char ehlo[kCommandSize];
  char generic[kCommandSize];
  Reply reply;
  if (o.account == nullptr) {
    snprintf(generic, sizeof generic, "HELO %.255s", o.helo);
    if (command(link, generic, &reply, link.timeouts.command) < 0)
      return lostreply(link, Phase::kHello, std::string("the reply to ") + generic);
    return reply.positive() ? Failure{} : refused(Phase::kHello, reply);
  }
  snprintf(ehlo, sizeof ehlo, "EHLO %.255s", o.helo);
  if (exchange(link, ehlo, &reply, link.timeouts.command) < 0)
    return lostreply(link, Phase::kHello, std::string("the reply to ") + ehlo);
  bool ehloknown = reply.positive();
  if (ehloknown) {
    setcapabilities(link, reply.lines);
  } else {
    int code = reply.code;
    // RFC 5321 4.1.4: a relay that does not know EHLO still knows HELO.
    if (code != 500 && code != 502 && code != 504 && code != 550)
      return refused(Phase::kHello, reply);
    snprintf(generic, sizeof generic, "HELO %.255s", o.helo);
    if (command(link, generic, &reply, link.timeouts.command) < 0)
      return lostreply(link, Phase::kHello, std::string("the reply to ") + generic);
    if (!reply.positive())
      return refused(Phase::kHello, reply);
  }
  if (o.account->tls && !link.implicittls) {
    if (Failure f = secure(link, host, ehlo, ehloknown))
      return f;
  }
  if (!o.account->auth.empty())
    return authenticate(link, host, *o.account, *o.password);
  return Failure{};
}

}  // namespace

Failure refused(Phase phase, const Reply &reply) {
  Failure f;
  f.fault = reply.transient() ? Fault::kDeferred : Fault::kRefused;
  f.phase = phase;
  f.reply = reply;
  f.quit = !reply.closing();  // a relay closing the session takes no QUIT
  return f;
}

Failure lostreply(Link &link, Phase phase, const std::string &awaited, bool maybedelivered) {
  if (link.lost() == SockStream::kClosing) {
    // Not lost: the relay closes the session, for now (RFC 5321 3.8).
    Reply reply;
    if (link.closedwith.text.empty() && get_server(link, &reply, kLineSize) < 0)
      link.closedwith = parsereply("421");
    return refused(phase, link.closedwith);
  }
  Failure f;
  SockStream::State why = link.lost();
  f.fault = why == SockStream::kTimedOut ? Fault::kTimedOut : why == SockStream::kOutOfStep ? Fault::kOutOfStep
                                                                                              : Fault::kLost;
  f.phase = phase;
  f.awaited = awaited;
  f.maybedelivered = maybedelivered;
  // Tried only on a link that the relay merely closed: one that went
  // silent or was reset would not take it.
  f.quit = link.lost() == SockStream::kClosed;
  return f;
}

int command(Link &link, const char *text, Reply *reply, int timeout) { return exchange(link, text, reply, timeout); }

Failure opensession(Link &link, const char *host, const SessionOptions &options) {
  int code = server_init(link, host);
  if (link.sockt() < 0) {
    Failure f;
    f.fault = link.tlsfailed ? Fault::kTls : Fault::kLost;  // TLS said why; a refused connection, its tries
    f.unknownhost = link.unknownhost;
    return f;
  }
  noterelay(link, host);
  // A 421 greeting is a code like any other to the console, and then the
  // session's end: no command follows it.
  if (link.lost() == SockStream::kOk || link.lost() == SockStream::kClosing)
    transcript(link.out, text::kConnectionHandle, code);
  if (link.lost() != SockStream::kOk)
    return lostreply(link, Phase::kGreeting, "the greeting");
  if (code < 200 || code > 299) {
    Failure f;
    f.fault = Fault::kRefused;
    f.phase = Phase::kGreeting;
    f.reply = parsereply(std::to_string(code));
    return f;
  }
  return hello(link, host, options);
}

Failure resetsession(Link &link) {
  Reply reply;
  if (command(link, "RSET", &reply, link.timeouts.command) < 0)
    return lostreply(link, Phase::kRset, "the reply to RSET");
  return reply.positive() ? Failure{} : refused(Phase::kRset, reply);
}
