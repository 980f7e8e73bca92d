// What each front end makes of a Failure: the lines it prints, its exit
// status, how the link ends and, for sendbags, what becomes of the bag. The
// engine only says what went wrong; the words and the statuses are the
// front ends', and all of them are here, in one table.
#pragma once

#include <string>

#include "session.h"
#include "sysexits.h"

enum class FrontEnd { kSend, kSendmail, kSendbags };

// Where a bag's transaction stood when its failure came (sendbags).
enum class BagPlace {
  kAlone,   // sent alone, or the one in a window whose replies were cut short
  kWindow,  // in a window, its replies read: the session goes on behind it
  kBehind,  // in a window, behind the one whose reply never came
};

// How the link ends after the failure.
enum class LinkEnd {
  kOpen,       // it stays open: the session goes on
  kReset,      // RSET, and the session goes on when it went in step
  kQuit,       // QUIT, then closed
  kDrop,       // closed at once
  kOutOfStep,  // closed at once, the link saying that it is out of step
};

enum class BagFate { kNone, kRemoved, kKept, kRenamed };  // kRenamed: to .BAD

struct Told {
  std::string out, err;   // the lines for standard output and standard error
  bool afterend = false;  // said once the link has ended, not before
  LinkEnd end = LinkEnd::kDrop;
  int status = 1;         // the exit status it gives (sendbags: its part in it)
  BagFate bag = BagFate::kNone;
  std::string reason;     // sendbags: the bag's line after "kept: " or "refused: "
  bool over = false;      // sendbags: no more bags are sent this run
};

// What front end makes of failure in its dialogue with host. A recipient refused
// is Fault::kRefused or kDeferred in Phase::kRcpt, with its reply.
Told told(const Failure &failure, FrontEnd front, const char *host, BagPlace place = BagPlace::kAlone);

// A told line without the sendmail front end's prefix: its words, as a
// reason quotes them.
std::string toldwords(std::string line);

// Why f ended the try, as one line: the relay's reply, else what the
// sendmail front end says of it without its prefix. A refused AUTH's reply
// may quote the exchange: only its codes go.
std::string logreason(const Failure &f, const char *host);
