// The system's mail log: a line for each recipient's outcome and for each
// message queued or refused, at syslog's mail facility or in a file, in
// the "key=value, ..." form mail logs have. A line holds addresses, the
// relay's name and replies, times and ids: never a secret.
#pragma once

#include <string>
#include <vector>

struct Account;
struct Failure;
struct Link;
class Secret;
struct Verdict;

// Logging for the rest of the run, as account's syslog and logfile say
// (null: no account); with bydefault, syslog at LOG_MAIL unless the account
// says otherwise. ident names the program in syslog (a literal: syslog keeps
// it). Nothing is logged before this is called, nor after a call that turns
// both off.
void openmaillog(const char *ident, const Account *account, bool bydefault);

// From now on until the next openmaillog, secret and its base64 forms are
// masked in every line, whatever a relay quotes back.
void logsecret(const Secret &secret);

// Whether lines go anywhere.
bool maillogging();

// The relay's address and port, from link's socket, kept for the lines of
// the session with host: called once the connection is made.
void noterelay(const Link &link, const char *host);

// The relay as a line names it: "host[address]:port" for the one noted,
// else host, else "none".
std::string relayfield(const char *host);

// The DSN status (RFC 3463) of a reply: the enhanced code of its first
// reply code of the class status gives (sent 2, deferred 4, bounced 5), else
// that class's X.0.0; for no such code, deferred 4.4.1, bounced 5.0.0, sent
// 2.0.0. Expired is 4.4.7.
std::string dsnof(const std::string &reply, const char *status);

// One recipient's outcome.
struct LogOutcome {
  std::string id;           // the queue's id, or "" where the message has none
  std::string from, to;     // the envelope's sender ("" for <>) and the recipient
  std::string relay = "none";
  long long since = 0;      // when the message came (time_t); 0: now
  const char *status = "";  // sent, deferred, bounced or expired
  std::string reply;        // the relay's reply, or why; "" for none
};

// The line for o: "ID: to=<TO>, from=<FROM>, relay=R, delay=S, dsn=D,
// status=STATUS (REPLY)", each text made printable and one line.
std::string outcomeline(const LogOutcome &o, long long now);

// Logs o.
void logoutcome(const LogOutcome &o);

// Logs each of to as o says, o.to aside.
void logoutcomes(LogOutcome o, const std::vector<std::string> &to);

// Logs a message stored in the queue or the spool under id for nrcpt
// recipients (status "queued"), or one neither sent nor queued ("refused",
// id ""), and why.
void logmessage(const std::string &id, const std::string &from, size_t nrcpt, const char *status,
                const std::string &why);

// The caller's login name (its uid where it has none): the sender of a
// message handed to the spool without one, which its delivery completes.
std::string loginname();

// Logs the notice to to for nrcpt refused recipients of the message id,
// stored as the bag at path ("" when it could not be).
void lognotice(const std::string &id, const std::string &to, size_t nrcpt, const std::string &path);

// Logs the outcome of the bag at path (still there) for to: its id the
// bag's name, its delay from the bag's time.
void logbag(const std::string &path, const std::string &to, const char *host, const char *status,
            const std::string &reply);
