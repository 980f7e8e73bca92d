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

// MAIL FROM or RCPT TO (verb) for address into line (kCommandSize bytes).
void envelopeline(char *line, const char *verb, const Envelope &e, const std::string &address,
                  const std::string &params);
// The text could not be read, or said why it cannot go.
Failure textfault(const TextRead &r);
// The parameters of MAIL FROM that the relay offers and the text needs,
// or the local failure of a text it cannot take.
Failure mailparameters(Link &link, const char *host, const Envelope &e, const TextSource &t, const Then &then,
                       std::string *params);
// Once the verdict on the text is read, nothing may wait behind it: a line
// there means that it may not be the verdict on this text. A 421 there is
// the relay closing the session after its verdict, which stands.
bool verdictalone(Link &link);
