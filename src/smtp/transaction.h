// One mail transaction on an open session: the envelope, each recipient's
// verdict, and the text. A session may carry several, one after another.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "envelope.h"
#include "message.h"
#include "session.h"

struct Link;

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
