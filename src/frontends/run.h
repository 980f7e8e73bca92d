// The state of one run of the submitter, handed to every stage.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "account.h"
#include "auth.h"
#include "clientlib.h"
#include "config.h"
#include "files.h"
#include "message.h"

inline constexpr int kTextSize = 256;      // names, addresses, paths
inline constexpr int kCommandSize = 1024;  // one command line
inline constexpr int kLineSize = 2048;     // one reply or input line
inline constexpr size_t kMaxRecipients = 256;  // send's own limit

// Strings rather than fixed arrays: the sendmail front end and send -C take
// any number of recipients, and most addresses are short.
struct recipient {
  std::string address;
  int32_t accepted = 0;
  std::string reason;  // the relay's reply (to the text's end, once taken), cut to kTextSize - 1 bytes
  bool delivered = false;  // the relay took the text for it, in a transaction that ended so
};

struct Run {
  std::vector<recipient> whoto;  // send's default run: at most kMaxRecipients
  char whofrom[kTextSize] = "";    // envelope sender
  char host_name[kTextSize] = "";  // the local host's name
  // With a file and no domain: the Message-ID's domain and the notice's
  // (MAILER-DAEMON@), the sender's, else host_name; "" for host_name.
  std::string maildomain;
  char bagdir[kTextSize] = "";     // where notices are stored
  // Why bagdir cannot take the notice (the sendmail front end makes it
  // only when one is due); "" when it can.
  std::string bagfault;
  char configfile[kTextSize] = "";
  int32_t sendok = 0;      // some recipient was accepted
  int32_t sendbounce = 0;  // some recipient was refused
  MessageCopy copy;
  std::string bouncenote;
  Link link;
  // With -CPATH: the file and the account of the run; null without.
  Config config;
  const Account *account = nullptr;
  Secret password;  // for AUTH, got before connecting
  // The TLS files, checked and held open for OpenSSL (see useconfig).
  UniqueFd tlsfiles[3];
  // The trace line and the notice's Date in RFC 5322's form (the sendmail
  // front end); else the long-standing one.
  bool rfc5322dates = false;
  // The sendmail front end's lines held back while the message may yet be
  // queued, which is success: told only if it is not.
  std::string untold;
};
