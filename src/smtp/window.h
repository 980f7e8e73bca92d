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

// Reads the replies to the oldest transaction in flight but its RSET's
// (readprobe reads that), showing each command as its reply is read: the
// verdicts into *verdicts, and the verdict on the text as mailtransaction
// gives it, or a refused MAIL FROM, found once all its replies are read,
// each accepted verdict's text as mailtransaction's. A reply that never
// came is a lost reply, as mailtransaction's.
Failure collecttransaction(Link &link, const Ahead &ahead, std::vector<Verdict> *verdicts);

// A stray line shifts every reply behind it by one: the verdict read for a
// transaction is then the reply to the command before, and its own is read
// as the reply to the next command. So a transaction's verdicts are taken
// only once the reply behind them has come as in step: the next
// transaction's RSET's, or that of NOOP, which queueprobe sends behind the
// window's last. Nothing in step refuses either.
void queueprobe(Link &link);
// Reads that reply (to command, as shown): no failure for a 2xx; a lost
// reply, or the relay's 421 (Phase::kRset) as such; any other makes the
// stream out of step (Fault::kOutOfStep, Phase::kDot, maybe delivered).
Failure readprobe(Link &link, const char *command);

// Whether the verdicts of the transaction whose replies were just read
// stand: Fault::kOutOfStep (Phase::kDot, maybe delivered) once the ledger
// found a reply beyond those owed, or anything waiting behind the window's
// last; it and those behind it then wait for another try. A lost reply or a
// 421 is no such fault.
Failure windowstep(Link &link);

// Ends the window once its replies are read, or once one never came: a
// reply beyond them, waiting now, means that the verdicts read may not be
// the relay's on those transactions (Fault::kOutOfStep, Phase::kDot).
Failure endwindow(Link &link);
