// A try of a queued message and what it leaves in the file: its
// transaction, alone or in a window of them, each recipient's verdict
// recorded, a notice for the refused, the next try or the file's end.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "files.h"
#include "message.h"
#include "queuedirs.h"
#include "queuefile.h"
#include "transaction.h"
#include "window.h"

struct Relay;

// Ends the link as the failure table has it for f, saying nothing: the
// failure's line, as one line without its prefix, is the queue's reason
// to keep, and is returned. *end, when given, says how the link ended.
std::string quietend(const Failure &f, const char *host, Link &link, LinkEnd *end = nullptr);

// The next try: no later than the end of the message's lifetime, where it
// expires, and not an hour past it.
long long nexttry(const Relay &run, const QueuedMessage &m, long long now);

// The outcome of one try recorded: the file goes when none is left, else
// a new copy with the recipients left takes its name (which a full disk
// refuses: the file then stays as it was, to go again whole).
void recordtry(const Relay &run, const QueueDir &qd, QueuedMessage &m, int fd, const std::vector<std::string> &left);

// Gone beyond queue_lifetime: a notice for its sender, and the file goes.
// With queued, the notice is queued for the open session to take now, and
// *queued is its id ("" when it became a bag).
bool expired(const Relay &run, const QueueDir &dir, QueuedMessage &m, int fd, long long now,
             std::string *queued = nullptr);

// Refused for every recipient left, why the reason and status the log's
// word for it: a notice for its sender, and the file goes; queued as for
// expired.
void refusequeued(const Relay &run, const QueueDir &dir, QueuedMessage &m, int fd, const std::string &why,
                  const char *status, std::string *queued = nullptr);

// A queued message ready to go: its envelope and its text, read from its
// own descriptor (which holds the file's lock) from the text's start.
struct Outgoing {
  QueueDir dir;  // a copy: the window outlives the listing of the queues
  QueuedMessage m;
  UniqueFd fd;
  Envelope e;
  HeaderRules rules;
  File in;
  MessageCopy copy;
  TextSource text;

  // Reads m's envelope, and its text from from (a descriptor it copies,
  // which holds the file's lock); false when it cannot be read.
  bool load(const QueueDir &d, const QueuedMessage &queued, int from);
};

// Sessions a flush opens, the first among them, when a relay caps the
// messages it takes a session.
inline constexpr int kFlushSessions = 100;

// The queued messages of a session: each alone, or pipelined in a window
// of transactions, RSET before each but a session's first. A 4xx to MAIL
// FROM after a transaction went on the session is the relay's cap on
// messages a session (OpenSMTPD's 452 4.5.3): that message stays as it is,
// and goes in a new session, while the one capped took some message.
struct Flush {
  Relay &run;
  const char *host;
  bool begun;  // a transaction went on this session
  bool open = true;
  std::string ended;  // why the session ended, when a failure ended it
  std::vector<std::unique_ptr<Outgoing>> flight;  // the messages in the window, oldest first
  bool carried = false;  // a MAIL FROM was taken on this session
  int sessions = 1;
  // The last sent alone, its dot line held and its verdict unread, for the
  // next one's commands to go behind it; its recipients' verdicts.
  std::unique_ptr<Outgoing> dotowed;
  std::vector<Verdict> dotverdicts;
  Window window{};  // flight's transactions

  // Reads the window's replies and settles each transaction in order as
  // soon as its own are read, while the ledger holds them in step. Once it
  // finds a reply beyond those owed, or one never came, that transaction
  // and those behind it stay queued; those settled before stand. A text's
  // end left owed is read and settled first.
  void drainall();
  // Sends o, in the window where it can go there, else alone: with
  // PIPELINING and DATA, its MAIL FROM, RCPT TO and DATA in the write of
  // the dot line before it. The verdict on that text counts once a reply
  // behind it came in step (o's 354, or a probe's 2xx); with a 421 to it,
  // or the link lost, o stays as it was.
  void post(std::unique_ptr<Outgoing> o);

 private:
  // The window's part of drainall.
  void drainwindow();
  // Reads and settles the text's end left owed, nothing sent behind it.
  void finishdot();
  // Sends o behind the text's end left owed, and settles both.
  void behinddot(std::unique_ptr<Outgoing> o);
  // What o's transaction, done, leaves: settled, or for a new session.
  void concluded(std::unique_ptr<Outgoing> o, const Failure &f, const std::vector<Verdict> &verdicts);
  // Whether f, for a transaction on this session, is the relay's cap.
  bool capped(const Failure &f) const;
  // Sends again, in a new session, those the relay's cap turned away;
  // without one (the bound reached, or no session) they stay as they are.
  void again(std::vector<std::unique_ptr<Outgoing>> capped);
};
