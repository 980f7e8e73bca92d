// A window of transactions sent ahead of their replies (sendbags).
#pragma once

#include <string>
#include <vector>

#include "transaction.h"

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
