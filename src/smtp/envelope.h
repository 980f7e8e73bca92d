// The parts of a transaction that the window shares with the single one.
#pragma once

#include <cstddef>
#include <string>

#include "message.h"
#include "session.h"
#include "transaction.h"

struct Link;

// The largest text sent as one BDAT chunk, held in memory whole.
inline constexpr size_t kChunkMax = 1024 * 1024;

// What follows the recipients: DATA; the whole text as one BDAT LAST, in
// the same flight under PIPELINING; or BDAT chunks once the recipients'
// verdicts are in.
struct Then {
  Chunk *whole = nullptr;
  bool chunks = false;
  long long size = -1;  // the chunks' bytes, exactly; -1 when unknown
};

// A failure on this side in phase: detail says why (or "" when said
// already), quit whether the session may still end with QUIT.
Failure localfailure(Phase phase, std::string detail, bool quit);
// The text could not be read, or said why it cannot go.
Failure textfault(const TextRead &r);
// Once the verdict on the text is read, nothing may wait behind it: a line
// there means that it may not be the verdict on this text. A 421 there is
// the relay closing the session after its verdict, which stands.
bool verdictalone(Link &link);
