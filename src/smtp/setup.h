// What both programs do before and around the dialogue: the start of the
// process, the configuration file's account, the relay's name, the secret,
// and the session opened with them.
#pragma once

#include "message.h"
#include "transaction.h"

struct Run;

// Reads run.configfile and picks the account named accountname, else the
// one for run.whofrom (when sendergiven) or the default one; sets the port,
// time limits and TLS from it. false after the reason was printed.
// The keywords it ignores are named on standard error when warn is set.
bool useconfig(Run &run, bool sendergiven, const char *accountname = nullptr, bool warn = true);

// The program's version.
const char *sendversion();

// Opens each closed standard descriptor on /dev/null, so that no socket or
// file takes its place.
void openstandardfds();

// SIGPIPE ignored and SIGCHLD at its default, whatever the caller left.
void startsignals();

// The start of each program: the standard descriptors opened, the signals
// set (startsignals), and --help or --version answered when it is the only argument.
// 0 when it answered, -1 to go on.
int startprogram(int argc, char **argv, const char *name, const char *usage);

// The relay: the account's host, else MAILSERVER, else the server file;
// null when none is named.
const char *relayname(const Run &run);

// The secret for AUTH, before any connection: the password, what
// passwordeval prints (within the time limit for a command), or what the
// user types at a prompt. 0, or the exit status after the reason was
// printed.
int getsecret(Run &run, const char *host);

// The relay named, the secret got, and the session opened on run.link: 0
// with *host naming the relay, else the exit status, the reason printed and
// the link closed.
int startsession(Run &run, const char **host);

// Without the account's domain, the names on the wire: run.host_name
// becomes the host's full name (fullhostname), "" when it has none; once
// connected, the address literal of the link's end when it is "", and
// run.maildomain the sender's domain, else host_name. Nothing without an
// account (send's default run) or with a domain.
void localnames(Run &run);
void connectednames(Run &run);
// Without a connection: run.maildomain as connectednames makes it, and
// host_name as it is (perhaps "": the trace line is then made at the first
// try that connects).
void unconnectednames(Run &run);

// The fields that complete a message, from the account's rules.
HeaderRules headerrules(const Run &run);

// Each recipient's verdict into the recipient table (its reason cut to
// what the table holds), and run.sendok and run.sendbounce with them.
void recordverdicts(Run &run, const std::vector<Verdict> &verdicts);

// The envelope for sender with the account's DSN wishes; no recipients.
Envelope envelopefor(const Run &run, const char *sender);
