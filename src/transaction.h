// One mail transaction on an open session: the envelope, each recipient's
// verdict, and the text. A session may carry several, one after another.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "message.h"
#include "session.h"

struct Link;

struct Envelope {
  std::string sender;  // "" for the null sender of a notice
  std::vector<std::string> recipients;
  // With a configuration file: MAIL FROM:<a> as RFC 5321 writes it, the
  // parameters the relay offers and the text needs, and PIPELINING; without,
  // the plain dialogue, one command at a time.
  bool extended = false;
  bool strict = false;  // MAIL FROM:<a> without the space even so (sendbags)
  std::string notify;   // DSN: NOTIFY= of each RCPT TO, when offered
  std::string ret;      // DSN: RET= of MAIL FROM, when offered
  std::string envid;    // DSN: ENVID= of MAIL FROM (as xtext), when offered
  // BODY=: "" for 8BITMIME whenever the relay offers it, or "7BIT" or
  // "8BITMIME" as the caller says.
  std::string body;
  // What follows on the session, for QUIT sent ahead with the end of the
  // text (with PIPELINING and extended): kMore, another transaction; kQuit,
  // nothing; kQuitIfAll, nothing unless a recipient was refused (a notice
  // for it follows).
  enum After { kMore, kQuit, kQuitIfAll };
  After after = kMore;
};

// Where the text comes from and how it goes out.
struct TextSource {
  FILE *in = nullptr;       // read to its end; null for an empty text
  // Its bytes on the wire counted so, or -1 when unknown; asked only for
  // SIZE.
  std::function<long long(const WireCount &)> size;
  const char *received = "";  // the trace line put before it
  const HeaderRules *rules = nullptr;  // how its header block is completed
  MessageCopy *copy = nullptr;  // what is kept of it for a notice
};

// The relay's verdict on one recipient: its whole reply.
struct Verdict {
  bool accepted = false;
  std::string reply;
};

// MAIL FROM, RCPT TO for each recipient with its verdict into *verdicts (a
// transcript line each), DATA and the text when some recipient was
// accepted, and the relay's verdict on the text. With no recipient accepted
// the text is not sent, and that is no failure: *verdicts tells. host names
// the relay in what is said.
Failure mailtransaction(Link &link, const char *host, const Envelope &envelope, const TextSource &text,
                        std::vector<Verdict> *verdicts);

// Why address cannot go between the brackets of MAIL FROM:<...> or
// RCPT TO:<...>, where a '>' and what follows would pass for parameters:
// "contains '>'" and the like; null when it may. '<', '>' and control
// characters are refused anywhere, a blank outside a quoted local part
// ("john doe"@example.org).
const char *addressfault(std::string_view address);

// A window of transactions (PIPELINING and CHUNKING, with a configuration
// file): each goes out whole, RSET, MAIL FROM, RCPT TO and BDAT LAST with
// its text, behind those before it, before any of their replies is read;
// the replies are read later, in order. At most this many are in flight.
inline constexpr size_t kWindowMax = 32;

// A transaction sent ahead: the commands its replies are read against.
struct Ahead {
  bool reset = false;  // RSET went first
  std::string mail;    // MAIL FROM, as sent
  std::vector<std::string> recipients, rcpts;  // each address and its RCPT TO
  std::string bdat;    // BDAT n LAST
};

// Whether the transaction can go in a window: extended, a relay that offers
// PIPELINING and CHUNKING, and a text known to fit one chunk.
bool windowable(const Link &link, const Envelope &envelope, const TextSource &text);

// Renders the text into one chunk and queues the transaction behind those
// in flight, RSET first when reset says, reading nothing; what it sent into
// *ahead. The first of a window is refused (Fault::kOutOfStep, nothing
// sent) when something waits unread. Nothing is queued on a failure: a
// text that cannot be read (Fault::kLocal in Phase::kText, as
// mailtransaction's), or one the relay cannot take (Fault::kLocal in
// Phase::kMail). A failed send shows when the replies are read.
Failure queuetransaction(Link &link, const char *host, const Envelope &envelope, const TextSource &text,
                         bool reset, Ahead *ahead);

// Reads the replies to the oldest transaction in flight, showing each
// command as its reply is read: the verdicts into *verdicts, and the
// verdict on the text as mailtransaction gives it, or a refused RSET
// (Phase::kRset) or MAIL FROM, found once all its replies are read. A
// reply that never came is a lost reply, as mailtransaction's.
Failure collecttransaction(Link &link, const Ahead &ahead, std::vector<Verdict> *verdicts);

// Ends the window once its replies are read, or once one never came: a
// reply beyond them, waiting now, means that the verdicts read may not be
// the relay's on those transactions (Fault::kOutOfStep, Phase::kDot).
Failure endwindow(Link &link);
