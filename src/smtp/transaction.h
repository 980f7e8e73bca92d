// One mail transaction on an open session: the envelope, each recipient's
// verdict, and the text. A session may carry several, one after another.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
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
  Reply reply;
  std::string text;  // accepted, and the text taken: the reply to its end (the mail log's trace)
};

// MAIL FROM, RCPT TO for each recipient with its verdict into *verdicts (a
// transcript line each), DATA and the text when some recipient was
// accepted, and the relay's verdict on the text. With no recipient accepted
// the text is not sent, and that is no failure: *verdicts tells. host names
// the relay in what is said. With no failure, each accepted verdict's text
// is the relay's reply to the end of the text, where that was read here.
//
// With *leave true (DATA, PIPELINING, another transaction to follow), the
// dot line is left held, unsent, and its reply owed, unread, for the next
// transaction's commands to go behind it; *leave says whether it was left
// so (else the transaction is whole). before, when given, is called once
// this transaction's commands are queued behind such a held dot line and
// sent with it, to read that reply (dotreply) before theirs; a failure it
// returns ends this transaction at once, and is returned as it is.
Failure mailtransaction(Link &link, const char *host, const Envelope &envelope, const TextSource &text,
                        std::vector<Verdict> *verdicts, bool *leave = nullptr,
                        const std::function<Failure()> &before = {});

// Reads the verdict on a text whose dot line mailtransaction left owed,
// what is held going out first, as mailtransaction reads it: with alone,
// a line waiting behind it makes it a lost reply (maybe delivered), as
// anything waiting then came unasked. A reply that takes the text goes
// into *taken, when given.
Failure dotreply(Link &link, bool alone, std::string *taken = nullptr);
