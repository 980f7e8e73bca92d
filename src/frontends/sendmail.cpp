#include "sendmail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <vector>

#include "addrlist.h"
#include "aliases.h"
#include "ascii.h"
#include "bagfile.h"
#include "clientlib.h"
#include "connect.h"
#include "errprefix.h"
#include "files.h"
#include "header.h"
#include "maillog.h"
#include "runlog.h"
#include "message.h"
#include "notice.h"
#include "queuedirs.h"
#include "queueremove.h"
#include "queuetry.h"
#include "sendmailqueue.h"
#include "sendmailrun.h"
#include "spotnotice.h"
#include "spool.h"
#include "queuefile.h"
#include "report.h"
#include "run.h"
#include "sendmailfiles.h"
#include "sendmailopts.h"
#include "setup.h"
#include "texts.h"
#include "timestamp.h"
#include "address.h"
#include "sendmailtransact.h"
#include "transaction.h"
#include "userqueues.h"

namespace {

using sysexits::kConfig, sysexits::kDataErr, sysexits::kIoErr, sysexits::kNoUser, sysexits::kProtocol,
    sysexits::kTempFail, sysexits::kUsage;

constexpr auto say = sendmailsay;

// What waits goes over some runs, not all in one: a caller waits for its own.
constexpr QueueBound kQueuedPerRun{100, 30};

// The message on standard input, read whole into a file of its own before
// anything is sent: a read that fails then fails before the relay is asked,
// and the text has a size for SIZE.
FILE *inputcopy() {
  File out(tmpfile());
  if (!out)
    return nullptr;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
    if (fwrite(buf, 1, n, out.get()) != n)
      return nullptr;
  if (ferror(stdin) || fflush(out.get()) != 0 || fseeko(out.get(), 0, SEEK_SET) != 0)
    return nullptr;
  return out.release();
}

// The header of the message's copy, read at its own offsets: the stream
// that sends the text, and the count for SIZE, find the file as they left
// it. 0, or -1 with errno set.
int copiedheader(int fd, Header *header) {
  File in(preadstream(fd, 0));
  return in ? readheader(in.get(), header) : -1;
}

bool addrecipient(Run &run, const std::string &address) {
  if (address.size() >= static_cast<size_t>(kTextSize)) {
    say(text::kSmRecipientTooLong, printable(address.substr(0, 40)).c_str(),
        kTextSize - 1);
    return false;
  }
  if (const char *fault = addressfault(address)) {
    say(text::kSmRecipientFault, printable(address).c_str(), fault);
    return false;
  }
  run.whoto.emplace_back().address = address;
  return true;
}

// One mailbox however its domain is written: the domain without regard to
// case, the local part as it is (its case is the receiving host's to read).
std::string mailboxkey(const std::string &address) {
  size_t at = address.rfind('@');
  std::string key = address;
  for (size_t i = at == std::string::npos ? key.size() : at; i < key.size(); ++i)
    key[i] = static_cast<char>(lower(key[i]));
  return key;
}

// The recipients of the run: aliases expanded, each mailbox once.
struct Recipients {
  Run &run;
  const Aliases &aliases;
  std::unordered_set<std::string> seen;

  // false after saying why
  bool add(const std::string &r) {
    std::vector<std::string> to;
    if (expand(aliases, r, &to) < 0)
      return false;
    for (const std::string &t : to)
      if (seen.insert(mailboxkey(t)).second && !addrecipient(run, t))
        return false;
    return true;
  }
};

// The message copied and its header read; 0 or the exit status.
int readmessage(bool removebcc, const SendmailOptions &o, File *message, Header *header) {
  message->reset(inputcopy());
  if (!*message || copiedheader(fileno(message->get()), header) != 0) {
    fprintf(stderr, text::kSmCannotRead, strerror(errno));
    return kIoErr;
  }
  if (header->toolong() && (o.readrecipients || removebcc)) {
    say(text::kHeaderTooLongFor, kHeaderBlockMax, o.readrecipients ? text::kSmForRecipients : text::kSmForBcc);
    return kDataErr;
  }
  return 0;
}

// -t: the header's recipients after the command line's; 0 or the exit status.
int headerrecipients(const Header &header, Recipients &to) {
  std::vector<std::string> found;
  std::string error;
  if (recipientfields(header, &found, &error) < 0) {
    say(text::kSmHeaderFault, error.c_str());
    return kDataErr;
  }
  for (const std::string &r : found)
    if (!to.add(r))
      return kDataErr;
  return 0;
}

// The message read, and with -t its header's recipients after the command
// line's; 0 or the exit status.
int readwithrecipients(const Run &run, const SendmailOptions &o, bool removebcc, Recipients &to, File *message) {
  Header header;
  if (int status = readmessage(removebcc, o, message, &header))
    return status;
  if (o.readrecipients) {
    if (int status = headerrecipients(header, to))
      return status;
  }
  if (run.whoto.empty()) {
    say(text::kSmNoRecipientsFound);
    return kUsage;
  }
  return 0;
}

// The envelope's DSN wishes and the header's completion, kept for a retry.
FirstTry firsttry(const Run &run, const SendmailOptions &o) {
  FirstTry first;
  first.rules = headerrules(run, run.whofrom);
  if (!o.fullname.empty() && !first.rules.from.empty())
    first.rules.from = "From: " + displayfrom(o.fullname, run.whofrom);
  Envelope e = envelopefor(run, run.whofrom);
  first.notify = o.notify.empty() ? e.notify : o.notify;
  first.ret = o.ret.empty() ? e.ret : o.ret;
  first.envid = o.envid.empty() ? e.envid : xtext(o.envid);
  first.body = o.body;
  // A host with no name of its own that never connected has no name for the
  // trace line yet: the first try that connects makes it.
  first.received = run.host_name[0] != '\0' ? receivedline(run.host_name, run.rfc5322dates) : "";
  return first;
}

// The exit status of a message given to the queue: 0 when it was stored,
// the spool's helper's own when it refused it, else a failure for now.
int queuedstatus(int stored) { return stored < 0 ? kTempFail : stored; }

// What run leaves for the queue: the recipients to, waiting for why.
Putoff putoff(const Run &run, const std::vector<std::string> &to, const std::string &why) {
  Putoff left;
  left.sender = run.whofrom;
  left.to = to;
  left.why = why;
  for (const recipient &r : run.whoto)
    left.replies.push_back({r.address, r.reason});
  left.untold = run.untold;
  return left;
}

// A failure for now queues the message (unless the account says queue
// off); any other, or one that cannot be queued, ends the run as before.
int laterorfailed(Run &run, const FirstTry &first, const Failure &f, const char *host, int fd) {
  if (told(f, FrontEnd::kSendmail, host).status != kTempFail || !run.account->queue) {
    fputs(run.untold.c_str(), stderr);
    return tellfailure(f, run.link, host);
  }
  std::vector<std::string> to;
  for (const recipient &r : run.whoto)
    if (!r.delivered && !parsereply(r.reason).permanent())
      to.push_back(r.address);  // a transaction before the failure took the text for the others
  return queuedstatus(queuemessage(run, first, putoff(run, to, quietend(f, host, run.link)), fd));
}

// After the message's own transactions: the recipients put off queued, the
// notice for the refused, then what waits in the queue; the exit status.
int afterwards(Run &run, const FirstTry &first, const char *host, int fd) {
  Link &link = run.link;
  std::vector<std::string> later;
  for (recipient &r : run.whoto)
    if (!r.accepted && parsereply(r.reason).transient() && run.account->queue) {
      later.push_back(r.address);
      r.accepted = 1;  // not in the notice: it goes again
    }
  std::string why;
  if (!later.empty())
    why = host + std::string(" put off ") + (later.size() == 1 ? later[0] : std::to_string(later.size()) + " recipients");
  if (!run.sendok) {
    bool forgood = true;
    for (const recipient &r : run.whoto)
      forgood = forgood && (parsereply(r.reason).permanent() || r.accepted);
    close_server(link);
    int status = later.empty() ? 0 : queuedstatus(queuemessage(run, first, putoff(run, later, why), fd));
    return !forgood ? kTempFail : status != 0 ? status : later.size() < run.whoto.size() ? kNoUser : 0;
  }
  int status = later.empty() ? 0 : queuedstatus(queuemessage(run, first, putoff(run, later, why), fd));
  run.sendbounce = 0;
  for (const recipient &r : run.whoto)
    run.sendbounce = run.sendbounce || !r.accepted;
  // From the null sender, a notice would go to nobody.
  if (run.sendbounce && run.whofrom[0] != '\0') {
    makebagdir(run);  // else the notice goes from memory, and is lost only if it does not go
    deliveronthespot(run, host);
  }
  if (link.sock.fd >= 0 && link.quit == Link::kQuitUnsent && !deliverqueued(run, host, kQueuedPerRun, false))
    return status;
  // Out of step before QUIT, the verdicts read may not be the relay's.
  return close_server(link, true) < 0 ? kProtocol : status;
}

// Whether the message goes to the system spool at once: a user without a
// configuration of their own, who may not read the system's.
bool forthespool(const SendmailOptions &o) {
  if (!o.configfile.empty() || configpath(o, true) != kSystemConfig || geteuid() == 0)
    return false;
  UniqueFd fd(open(kSystemConfig, O_RDONLY | O_CLOEXEC));
  return fd.get() < 0 && errno == EACCES && access(kDropHelper, X_OK) == 0;
}

// The message handed to the system spool as it came: the delivery maps the
// aliases and completes the header with the system's file. The exit status.
int handover(const SendmailOptions &o) {
  auto run = std::make_unique<Run>();
  bool nullsender = o.sendergiven && (o.sender.empty() || o.sender == "<>");
  if (o.sendergiven && !nullsender) {
    if (const char *fault = addressfault(o.sender)) {
      say(text::kSmSenderFault, printable(o.sender).c_str(), fault);
      return kUsage;
    }
  }
  Aliases none;
  Recipients to{*run, none, {}};
  for (const std::string &r : o.recipients)
    if (!to.add(r))
      return kUsage;
  File message;
  if (int status = readwithrecipients(*run, o, true, to, &message))  // the system's file may remove them
    return status;
  QueuedMessage m;
  m.sendergiven = o.sendergiven;
  m.sender = nullsender ? "" : o.sender;
  m.account = o.account;
  m.envid = o.envid.empty() ? "" : xtext(o.envid);
  m.ret = o.ret;
  m.body = o.body;
  m.fullname = o.fullname;
  for (const recipient &r : run->whoto)
    m.recipients.push_back(queuedentry(o.notify, r.address));
  std::string id;
  openmaillog("sendmail", nullptr, true);
  if (int status = droptospool(m, fileno(message.get()), &id))
    return queuedstatus(status);
  logmessage(id, m.sendergiven ? m.sender : loginname(), m.recipients.size(), "queued", "handed to the spool");
  if (o.verbose > 0)
    fprintf(stderr, text::kSmHandedOver, kSystemConfig, id.c_str(), kSpoolDir);
  return 0;
}

int deliver(const SendmailOptions &o) {
  if (forthespool(o))
    return handover(o);
  auto run = std::make_unique<Run>();
  if (int status = startrun(*run, o))
    return status;
  Aliases aliases;
  if (!run->account->aliases.empty()) {
    std::string error;
    if (readaliases(run->account->aliases, &aliases, &error) < 0) {
      say(text::kSmSaid, error.c_str());
      return kConfig;
    }
  }
  // A recipient without an @ (cron's root) goes where its alias says.
  Recipients to{*run, aliases, {}};
  for (const std::string &r : o.recipients)
    if (!to.add(r))
      return kUsage;
  if (run->whoto.empty() && !o.readrecipients) {
    say(text::kSmNoRecipients);
    return kUsage;
  }
  if (o.verbose > 0 && o.ignoredots)
    say(text::kSmDotsAsAlways);
  File message;
  if (int status = readwithrecipients(*run, o, run->account->remove_bcc_headers, to, &message))
    return status;
  const char *host = nullptr;
  Failure f;
  holdconnectionlines(&run->untold);
  f = opensendmail(*run, run->whofrom, o.verbose > 0, &host);
  int status = !f ? 0 : unopened(f, host) ? kConfig : -1;
  holdconnectionlines(nullptr);
  if (status >= 0) {  // connected, or never tried: the message is not queued for what they say
    fputs(run->untold.c_str(), stderr);
    run->untold.clear();
  }
  if (status > 0)
    return status;
  if (status < 0)
    unconnectednames(*run, run->whofrom);  // the names a connected run would take, where they are known
  FirstTry first = firsttry(*run, o);  // once connected: the names it takes are known
  if (status == 0)
    f = firsttransactions(*run, first, host, message.get(), queuewaits(*run));
  logfirsttry(*run, host, f, run->account->queue, 0);
  if (f)
    return laterorfailed(*run, first, f, host, fileno(message.get()));
  return afterwards(*run, first, host, fileno(message.get()));
}

// mailq is sendmail -bp, newaliases sendmail -bi.
std::vector<char *> frontendargs(int argc, char **argv) {
  std::vector<char *> args(argv, argv + argc);
  const char *name = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  name = name != nullptr ? name + 1 : argc > 0 ? argv[0] : "";
  static char list[] = "-bp", aliases[] = "-bi";
  if (strcmp(name, "mailq") == 0)
    args.insert(args.begin() + (argc > 0 ? 1 : 0), list);
  else if (strcmp(name, "newaliases") == 0)
    args.insert(args.begin() + (argc > 0 ? 1 : 0), aliases);
  args.push_back(nullptr);
  return args;
}

int frontend(int argc, char **argv, FILE *listing) {
  SendmailOptions o;
  std::string message;
  switch (parsesendmail(argc, argv, &o, &message)) {
    case SendmailStatus::kOk:
      break;
    case SendmailStatus::kUsage:
    case SendmailStatus::kUnsupported:
      say(text::kSmSaid, message.c_str());
      return kUsage;
  }
  switch (o.mode) {
    case SendmailMode::kList: {
      int status = listnotices(listing);
      listqueue(listing);
      return status;
    }
    case SendmailMode::kAliases:
      return checkaliases(o);
    case SendmailMode::kQueueRun: {  // the notices first, then the queue
      // A run that names its messages takes those alone.
      bool named = !o.queueids.empty() || !o.queueto.empty() || !o.queuefrom.empty();
      int status = named ? 0 : queuerun(o);
      int queued = runqueue(queuerunof(o)) ? 0 : kTempFail;
      if (geteuid() == 0 && !named)
        runwaitingqueues();  // each user's own, as that user
      return status != 0 ? status : queued;
    }
    case SendmailMode::kRemove:
      return removequeued(o.removeids);
    case SendmailMode::kDeliver:
      break;
  }
  return deliver(o);
}

}  // namespace

int sendmail_main(int argc, char **argv) {
  openstandardfds();
  startsignals();
  // Standard output stays empty: callers read it (git send-email) or mail
  // whatever comes there (cron). What would go there goes to standard
  // error; a listing (-bp) alone goes to standard output.
  fflush(stdout);
  int listed = dup(STDOUT_FILENO);
  File listing(listed >= 0 ? fdopen(listed, "w") : nullptr);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "--help") == 0)) {
    if (strcmp(argv[1], "--version") == 0)
      fprintf(stderr, text::kSmVersion, sendversion());
    else
      fputs(text::kSmUsage, stderr);
    return 0;
  }
  std::vector<char *> args = frontendargs(argc, argv);
  // Whatever part of the program, or a child, writes there.
  PrefixedStderr prefixed(text::kSmPrefix);
  return frontend(static_cast<int>(args.size()) - 1, args.data(), listing ? listing.get() : stderr);
}
