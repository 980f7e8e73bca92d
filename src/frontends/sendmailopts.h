// The command line of the sendmail-compatible front end: the options that
// cron, mail user agents, git send-email and the scripting languages give
// /usr/sbin/sendmail, read into one struct, and the few encodings they need
// (the From field for -F, xtext for -V).
//
// The syntax is getopt's, as Postfix's and msmtp's: single-letter options,
// flags grouped (-ti), a value attached (-fjoe) or in the next argument
// (-f joe), "--" ending the options. The options come first: the first
// argument that is not one starts the recipients, and an argument that
// begins with '-' after that is refused rather than taken for an address
// (it is most likely an option put last); after "--" every argument is a
// recipient.
#pragma once

#include <string>

#include "displayname.h"
#include <vector>

enum class SendmailMode {
  kDeliver,   // -bm, the default: the message on standard input
  kList,      // -bp (mailq): list the stored notices
  kQueueRun,  // -q, -qINTERVAL: deliver the stored notices now, then exit
  kAliases,   // -bi (newaliases): check that the aliases file parses
  kRemove,    // -Mrm ID...: remove the queued messages of those ids
};

enum class SendmailStatus {
  kOk,
  kUsage,        // a wrong command line; the message names the option
  kUnsupported,  // a mode of sendmail's that this program has not; named too
};

struct SendmailOptions {
  SendmailMode mode = SendmailMode::kDeliver;
  // -f or -r: the envelope sender as given ("" is the null sender).
  bool sendergiven = false;
  std::string sender;
  // -F: the display name of a From field that is added; checked with
  // displaynamefault. "" when not given.
  std::string fullname;
  bool readrecipients = false;  // -t: also the To, Cc and Bcc fields
  // -i, -oi: a line of one '.' is no end of input. The message is always
  // read to its end; this only records that the caller asked.
  bool ignoredots = false;
  // DSN (RFC 3461) as the Account fields hold them: notify "NEVER" or some
  // of "SUCCESS", "FAILURE", "DELAY" joined by commas in the order given;
  // ret "FULL" or "HDRS"; envid the raw envelope identifier (see xtext).
  // "" when not given.
  std::string notify;
  std::string ret;
  std::string envid;
  std::string body;  // -B: "7BIT" or "8BITMIME"; "" when not given
  int verbose = 0;   // how many -v
  bool due = false;  // --due: with -q, only what is due for its next try
  std::string account;     // -a, --account
  std::string configfile;  // -C, as given (no "~/" expansion)
  // -qI, -qR, -qS: with -q, only the messages whose id, a recipient or
  // the sender holds one of the substrings given (now, whatever the next try).
  std::vector<std::string> queueids, queueto, queuefrom;
  std::vector<std::string> removeids;  // -Mrm: the arguments after it, at least one
  std::vector<std::string> recipients;  // as given, none empty
};

// Reads argv[1] to argv[argc - 1] into *options, which must be fresh.
// kUsage and kUnsupported with *message set to one line (a sentence naming
// the option, its value made printable); *options is then partly filled.
// The addresses are not checked here, only that recipients are not empty;
// with a mode other than kDeliver, recipients and -t are usage errors, and
// --due goes with -q alone.
SendmailStatus parsesendmail(int argc, const char *const *argv, SendmailOptions *options, std::string *message);

// text as RFC 3461 xtext: each byte outside '!'..'~', and '+' and '=',
// becomes "+XX" in upper-case hex.
std::string xtext(const std::string &text);
