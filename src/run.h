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
inline constexpr size_t kMaxRecipients = 256;

struct recipient {
  char address[kTextSize];
  int32_t accepted;
  char reason[kTextSize];
};

struct Run {
  std::vector<recipient> whoto;  // at most kMaxRecipients, made only by send
  char whofrom[kTextSize] = "";    // envelope sender
  char host_name[kTextSize] = "";  // the local host's name
  char bagdir[kTextSize] = "";     // where notices are stored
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
};
