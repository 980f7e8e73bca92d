// The link to the SMTP relay: finding its name, reading the greeting,
// sending commands, reading whole replies, and QUIT.
#pragma once

#include <string>
#include <vector>

#include "reply.h"
#include "sockstream.h"
#include "tls.h"

// Where the relay's name is read when MAILSERVER is not set.
inline constexpr const char *kServerFile = "/usr/local/public/lib/nn/server";
inline constexpr int kCommandSize = 1024;  // one command line
inline constexpr int kLineSize = 2048;     // one reply, whole, as a front end keeps it
// Reply lines are read whole up to this length; a longer one is cut.
inline constexpr int kReplyLineMax = 512;
// A reply longer than this, in bytes or lines, is taken for an attack.
inline constexpr long kReplyMax = 64 * 1024;
inline constexpr int kReplyLinesMax = 1000;

// How long to wait, in milliseconds, at each phase; -1: as long as it takes.
struct Timeouts {
  int connect = -1;
  int greeting = -1;
  int command = -1;  // EHLO, MAIL FROM, each RCPT TO
  int data = -1;
  int text = -1;  // each write of the message text
  int dot = -1;   // the reply to the end of the text
};

// The longest wait for the reply to QUIT, whatever the time limits: the
// transaction is over, and its absence changes nothing.
inline constexpr int kQuitWait = 10000;
// A QUIT sent ahead with the end of the text is awaited, once the verdict
// is in, for a few of the session's round trips and never longer than this.
inline constexpr int kQuitAheadWait = 1000;

struct Link {
  SockStream sock;  // sock.fd is the link's socket, -1 while there is none
  std::string host;  // the relay's name, as given to server_init
  // Where the transcript goes: the connection's state (out) and the
  // dialogue (log); null for a front end that shows none.
  FILE *out = stdout;
  FILE *log = stderr;
  bool wasoutofstep = false;  // outofstep() has ended it
  Timeouts timeouts;
  int port = 0;  // 0: the smtp/tcp service's port, IPv4 only
  // The relay's EHLO keywords and their parameters, one text a line.
  std::vector<std::string> capabilities;
  // TLS from the first byte, before the greeting, with tlssettings.
  bool implicittls = false;
  TlsSettings tlssettings;
  TlsTransport *tls = nullptr;  // while the link is encrypted: sock's transport
  bool tlsfailed = false;
  bool unknownhost = false;  // the relay's name has no address
  // QUIT sent ahead with the end of the text (PIPELINING): close_server
  // sends no other, and reads its reply only when still due.
  enum Quit { kQuitUnsent, kQuitSent, kQuitAnswered, kQuitUnanswered };
  Quit quit = kQuitUnsent;
  // The 421 that ended the session (RFC 5321 3.8), once read.
  Reply closedwith;
  // The shortest round trip of a command and its reply seen on the link,
  // in ms; -1 before one was measured.
  long long roundtrip_ms = -1;
  // A reply of several lines is shown as "550 5.1.1 first / second": the
  // code once, each line's text after it. Else (the plain run) as it has
  // always been, "550-5.1.1 first 5.1.1 second".
  bool joinlines = false;
  Link() = default;
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;
  ~Link();  // closes a socket that is still open
  int sockt() const { return sock.fd; }
  // Why the link stopped short of a whole reply, or kOk.
  SockStream::State lost() const { return sock.state; }
};

const char *getserverbyfile(const char *file);
// Connects and reads the greeting: its code, or -1 without a connection
// (and then link.tlsfailed says TLS from the first byte failed, which it
// reported). A greeting that never came leaves link.lost() set.
int server_init(Link &link, const char *host);
// Shows the command in the transcript, enters its reply in the ledger
// (sock.due) and sends it; none of that when the link is out of step or
// closing (see sockinstep), which the reply's read then reports.
void put_server(Link &link, const char *command);
// For commands sent ahead (PIPELINING): the command goes out, its reply
// entered in the ledger, without its transcript line, which comes when its
// reply is read.
void queue_server(Link &link, const char *command);
void echo_server(const Link &link, const char *command);
// Sends line (a command with its CR LF) that holds a secret, showing only
// shown in the transcript.
void put_secret(Link &link, const char *shown, const std::string &line);
// Reads one whole reply into *reply: its text is its first line and the
// text of each continuation line after it, joined by spaces and cut to
// size - 1 bytes; its code and enhanced code are its first line's. 0, or -1
// when the reply never came whole.
// It answers the oldest entry of the ledger, whose command is shown first
// unless it was shown as sent; after a lost reply or a 421 (the relay
// closing: state kClosing, link.closedwith) no more are owed. With more owed,
// it checks that no more whole replies wait than are owed (sockinstep): a
// stream found out of step so returns no further reply.
int get_server(Link &link, Reply *reply, int size);
// Lays TLS over the link with link.tlssettings and shows it in the
// transcript; 0, or -1 after the reason was printed.
int starttls(Link &link, const char *host);
// Keeps the lines of an EHLO reply after its first as the capabilities.
void setcapabilities(Link &link, const std::vector<std::string> &lines);
// The parameters of a capability (keyword matched without regard to case),
// "" when it has none; null when the relay does not offer it.
const char *capability(const Link &link, const char *keyword);
// QUIT, its reply (awaited at most kQuitWait ms), close_notify under TLS,
// and the socket closed at once. 0; -1 when the link was out of step, and
// then no QUIT went out and outofstep has said so.
int close_server(Link &link, bool maybedelivered = false);
// For QUIT sent ahead, once the verdict on the text is in: shows it and
// reads what comes in the place of its reply, whatever it says (a relay
// may refuse a QUIT pipelined behind the text, or answer it late), for a
// few round trips and at most kQuitAheadWait ms; nothing after it is read.
// True when a reply came whole.
bool quitreply(Link &link);
// Notes how long a command waited for its reply, sent at sentms.
void roundtrip(Link &link, long long sentms);
// For a link that is out of step (link.lost() is kOutOfStep): one line on
// standard error says so, naming the relay, with maybedelivered that the
// message may have gone; the socket is closed with nothing more sent.
void outofstep(Link &link, bool maybedelivered = false);
// The socket closed with nothing more sent, for a relay that went silent.
void drop_server(Link &link);
