// The state of one run of the submitter, handed to every stage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "message.h"
#include "relay.h"
#include "sizes.h"

inline constexpr size_t kMaxRecipients = 256;  // send's own limit

// Strings rather than fixed arrays: the sendmail front end and send -C take
// any number of recipients, and most addresses are short.
struct recipient {
  std::string address;
  int32_t accepted = 0;
  std::string reason;  // the relay's reply (to the text's end, once taken), cut to kTextSize - 1 bytes
  bool delivered = false;  // the relay took the text for it, in a transaction that ended so
};

// A front end's run: the relay's session (the engine's part) and what the
// front end keeps of its message, its recipients and its notice.
struct Run : Relay {
  std::vector<recipient> whoto;  // send's default run: at most kMaxRecipients
  char whofrom[kTextSize] = "";    // envelope sender
  char bagdir[kTextSize] = "";     // where notices are stored
  // Why bagdir cannot take the notice (the sendmail front end makes it
  // only when one is due); "" when it can.
  std::string bagfault;
  int32_t sendok = 0;      // some recipient was accepted
  int32_t sendbounce = 0;  // some recipient was refused
  MessageCopy copy;
  // The sendmail front end's lines held back while the message may yet be
  // queued, which is success: told only if it is not.
  std::string untold;
};
