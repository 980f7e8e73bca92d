// A transaction's parts: its envelope, its text, its verdicts, and what the
// window, the chunks and the commands share with the single transaction.
#pragma once

#include <cstddef>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "message.h"
#include "session.h"

struct Link;

// A transaction's envelope, and how its commands go.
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
  Reply reply;
  std::string text;  // accepted, and the text taken: the reply to its end (the mail log's trace)
};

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
