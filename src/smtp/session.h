// The SMTP session with the relay: the connection, the greeting, EHLO or
// HELO, STARTTLS and AUTH; RSET between transactions. What goes wrong comes
// back as a Failure for the front end to print and to map to its exit
// status; the transcript is printed as the dialogue goes.
#pragma once

#include <string>

#include "reply.h"

struct Account;
struct Link;
class Secret;

// What ended a session or a transaction early.
enum class Fault {
  kNone,
  kRefused,    // a reply that refuses for good (5xx, or any code out of place)
  kDeferred,   // a reply that refuses for now (4xx)
  kLost,       // no link, or the relay closed or reset it before its reply
  kTimedOut,   // the relay went silent
  kOutOfStep,  // the relay spoke out of turn: its replies no longer match
  kTls,        // TLS could not be laid over the link, or was asked for in vain
  kAuth,       // authentication could not be done, or was refused
  kLocal,      // on this side: the text could not be read, or cannot go
};

// Where in the dialogue it happened.
enum class Phase { kConnect, kGreeting, kHello, kStartTls, kAuth, kMail, kRcpt, kData, kText, kDot, kRset };

struct Failure {
  Fault fault = Fault::kNone;
  Phase phase = Phase::kConnect;
  Reply reply;          // the relay's whole reply, when one came
  std::string awaited;  // for kLost and kTimedOut: what never came whole
  std::string detail;   // the reason, when no reply gives it; empty when said already
  // Reading the text failed (Phase::kText), with error its errno; else
  // the text could not go as it is, which was said where it was found.
  bool unreadable = false;
  int error = 0;
  bool unknownhost = false;  // for no connection (Phase::kConnect): the relay's name has no address
  bool maybedelivered = false;  // lost after the end of the text was sent
  bool quit = false;  // the relay awaits a command: the session may end with QUIT
  explicit operator bool() const { return fault != Fault::kNone; }
};

// A refusal in phase from its reply.
Failure refused(Phase phase, const Reply &reply);
// A reply that never came whole, from the link's state; for a link that
// the relay is closing (a 421 in place of a reply, or unasked), that 421 as
// a refusal for now.
Failure lostreply(Link &link, Phase phase, const std::string &awaited, bool maybedelivered = false);

// What the session needs: with an account, EHLO (HELO when the relay does
// not know it) and the account's TLS and AUTH; without, HELO alone.
struct SessionOptions {
  const Account *account = nullptr;
  // The name given in EHLO or HELO; with an account, "" for the address
  // literal of the link's local end.
  const char *helo = "";
  const Secret *password = nullptr;  // for AUTH
};

// Connects to host and runs the dialogue up to the first transaction. On a
// failure the link is left as the failure found it, for the front end to
// close once it has said why.
Failure opensession(Link &link, const char *host, const SessionOptions &options);

// RSET: ends a refused transaction so that the next one starts afresh.
Failure resetsession(Link &link);

// Sends a command and reads its whole reply into *reply (cut to kLineSize
// - 1 bytes), waiting at most timeout ms; -1 when the reply never came whole.
int command(Link &link, const char *text, Reply *reply, int timeout);
