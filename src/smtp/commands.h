// The commands of a transaction as they go to the relay: MAIL FROM and
// RCPT TO with the parameters the relay offers and the text needs, and
// BDAT. Each of them is written here alone.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "envelope.h"

struct Link;

// A command line is cut to this many bytes less one, as it always was, and
// each address in it to 255 bytes.
inline constexpr size_t kCommandLine = 1024;

// MAIL FROM:<sender> with params (each " NAME=value" or " NAME"). RFC
// 5321's grammar has no space after the colon, and some relays hold to it;
// the plain run keeps the form it has always sent.
std::string mailcommand(const Envelope &e, const std::string &params);
// RCPT TO:<address> with params, in the same form as MAIL FROM.
std::string rcptcommand(const Envelope &e, const std::string &address, const std::string &params);
// BDAT with the chunk's size, and LAST for the text's last (RFC 3030).
std::string bdatcommand(size_t size, bool last);

// A transaction's MAIL FROM and its RCPT TO for each recipient, in order.
struct EnvelopeCommands {
  std::string mail;
  std::vector<std::string> rcpts;
};

// The envelope's commands for a text that follows as then says: with
// e.extended, MAIL FROM with SIZE (when the text's size is known), BODY,
// SMTPUTF8 (for an address that is not ASCII), RET and ENVID, and each RCPT
// TO with NOTIFY, as far as the relay offers them. A text too large, or
// such an address for a relay that does not take it, is a local failure
// (Phase::kMail) before anything goes.
Failure envelopecommands(Link &link, const char *host, const Envelope &e, const TextSource &t, const Then &then,
                         EnvelopeCommands *commands);
