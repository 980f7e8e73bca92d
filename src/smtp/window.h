// A window of transactions sent ahead of their replies (sendbags, and the
// queue's flush).
#pragma once

#include <cstddef>
#include <functional>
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

// How a transaction of a window came out, as the window tells its owner.
enum class Settled {
  kStands,        // its replies came in step, and so did the reply behind them, or a lost
                  // reply or the relay's 421 came there: f and the verdicts are the relay's;
                  // or the 421 came as one of its own replies, its verdict and the last
  kOutOfStep,     // a reply out of step came in the place of its own or of the one behind
                  // them: nothing read counts (f says so)
  kCutShort,      // one of its replies, or its RSET's, never came (f)
  kClosedAtRset,  // the relay closed the session in the place of its RSET's reply (f)
  kClosedBefore,  // the relay closed the session before it (f, the failure read there)
  kBehind,        // a reply before it never came (f): nothing of it was read
};

// The owner's record of a transaction once it settled: its place in the
// window (0 the first sent), how, f, and with Settled::kStands its
// recipients' verdicts (none else). True when the transaction ended with
// those verdicts, so that the next one needs no RSET (asked of kStands).
using WindowRecord = std::function<bool(size_t, Settled, const Failure &, const std::vector<Verdict> &)>;
// Asked of a transaction whose replies were read, in step so far, with the
// failure they make (none when all went well): false takes it out of the
// window, and nothing more is told of it.
using WindowHold = std::function<bool(size_t, const Failure &)>;

// How the reading of a window's replies ended.
struct WindowEnd {
  Failure stop;        // why no more replies were read: one never came, the relay's 421, or out of step
  Failure after;       // what endwindow found behind the replies read: the verdicts told stand
  // The one told as the last reply behind a transaction's own came (the
  // next one's RSET's, or NOOP's) ended with its verdicts (see WindowRecord):
  // with nothing stopped, the next transaction needs no RSET.
  bool ended = false;
};

// The transactions in flight on a link, and the reading of their replies.
class Window {
 public:
  // Queues the transaction behind those in flight, RSET first when reset
  // says (queuetransaction); nothing is queued on a failure.
  Failure send(Link &link, const char *host, const Envelope &envelope, const TextSource &text, bool reset);
  // The transactions in flight.
  size_t size() const { return flight_.size(); }
  // Whether kWindowMax are in flight: the window is to be drained.
  bool full() const { return flight_.size() >= kWindowMax; }
  // Reads the replies of the transactions in flight, in order, and tells
  // record of each once the reply behind its own came in step (the next
  // one's RSET's, or that of NOOP behind the last): a reply out of step
  // settles nothing, and once one is found, that transaction and those
  // behind it are told so; so are those behind a reply that never came.
  // hold, when given, is asked of each as its replies are read. The window
  // is empty after.
  WindowEnd drain(Link &link, const WindowRecord &record, const WindowHold &hold = nullptr);

 private:
  std::vector<Ahead> flight_;
};
