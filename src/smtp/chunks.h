// The BDAT chunks of one text (CHUNKING), their replies read against the
// ledger.
#pragma once

#include <cstddef>

#include "clientlib.h"
#include "message.h"
#include "session.h"

// The BDAT chunks of a text too large to hold whole, sent once some
// recipient was accepted. With PIPELINING each goes without waiting for the
// replies to those before it, which are read as they come; without, one
// reply at a time. A refusal of any chunk stops the text (RFC 3030).
class Chunks {
 public:
  Chunks(Link &link, bool pipelining) : link_(link), pipelining_(pipelining) {}
  Chunks(const Chunks &) = delete;
  Chunks &operator=(const Chunks &) = delete;
  ~Chunks() {
    if (owed_ > 0)
      link_.sock.due.clear();  // never read: what comes now is unasked
  }

  // BDAT with chunk's bytes; LAST, and QUIT with it when quit says, ends
  // the text. A failure, or a refusal read by then, stops the text.
  Failure send(Chunk &chunk, bool last, bool quit);

  // The replies still due, the verdict on the text last, then the reply to
  // a QUIT sent with it; nothing may wait behind them.
  Failure finish();

  // The last reply read: once finish has succeeded, the verdict on the text.
  const Reply &reply() const { return reply_; }

 private:
  // Reads the replies due: those already here, or all of them.
  Failure collect(bool all);

  // After a refusal: the replies still due, and RSET when the refusal came
  // before the end of the text, so that the transaction is over either way.
  Failure stop();

  Link &link_;
  bool pipelining_;
  bool last_ = false;  // BDAT LAST has gone
  bool refusedmid_ = false;
  size_t owed_ = 0;  // the chunks' replies still to read
  bool finished_ = false;
  Failure ended_;
  Reply reply_;
  Failure refusal_;
};
