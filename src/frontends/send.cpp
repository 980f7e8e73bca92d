#include "send.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "bagfile.h"
#include "clientlib.h"
#include "crypto.h"
#include "maillog.h"
#include "runlog.h"
#include "notice.h"
#include "report.h"
#include "run.h"
#include "setup.h"
#include "timestamp.h"
#include "address.h"
#include "transaction.h"
#include "texts.h"

namespace {

// Checks an environment variable that must be set, non-empty and hold in
// a text, and copies it into dest unless that is null. Returns false after
// printing why when it does not.
bool requireenv(const char *name, char *dest, const char *message) {
  const char *value = getenv(name);
  if (value == nullptr || *value == '\0') {
    fputs(message, stdout);
    return false;
  }
  if (strlen(value) >= kTextSize) {
    printf(text::kVariableTooLong, name, kTextSize - 1);
    return false;
  }
  if (dest != nullptr)
    strcpy(dest, value);
  return true;
}

bool haslinebreak(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// Whether -CPATH is among the options, read as scanargs reads them: with a
// file, send takes any number of recipients.
bool configoption(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] == 'C')
      return true;
    if (argv[i][0] == '-' && argv[i][1] == 'f')
      ++i;
  }
  return false;
}

// Reads the options and recipients; false after a refusal was printed.
bool scanargs(Run &run, int argc, char **argv) {
  const bool limited = !configoption(argc, argv);
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] == '-') {
      if (arg[1] == 'C') {
        if (strlen(arg + 2) >= kTextSize) {
          printf(text::kConfigPathTooLong, kTextSize - 1);
          return false;
        }
        strcpy(run.configfile, arg + 2);
        if (arg[2] == '\0')  // "-C FILE" reads no FILE: the path goes with the option
          fprintf(stderr, text::kConfigNotAttached);
      } else if (arg[1] == 'f') {
        if (++i >= argc) {
          printf(text::kNoSenderArgument);
          return false;
        }
        if (strlen(argv[i]) >= kTextSize) {
          printf(text::kSenderTooLong, kTextSize - 1);
          return false;
        }
        if (haslinebreak(argv[i])) {
          printf(text::kSenderLineBreak);
          return false;
        }
        strcpy(run.whofrom, argv[i]);
      } else {
        printf(text::kUnknownOption, arg);
      }
      continue;
    }
    if (limited && run.whoto.size() >= kMaxRecipients) {
      printf(text::kTooManyRecipients, kMaxRecipients);
      return false;
    }
    if (strlen(arg) >= kTextSize) {
      printf(text::kRecipientTooLong, run.whoto.size() + 1, kTextSize - 1);
      return false;
    }
    if (haslinebreak(arg)) {
      printf(text::kRecipientLineBreak, run.whoto.size() + 1);
      return false;
    }
    run.whoto.emplace_back().address = arg;
  }
  return true;
}

// With a file the addresses go as RFC 5321 writes them, each right inside
// its brackets: one that could end them early is refused before anything
// is sent. false after the reason was printed.
bool envelopeaddresses(const Run &run) {
  if (const char *fault = addressfault(run.whofrom)) {
    printf(text::kSenderFault, fault);
    return false;
  }
  for (size_t i = 0; i < run.whoto.size(); ++i)
    if (const char *fault = addressfault(run.whoto[i].address)) {
      printf(text::kRecipientFault, i + 1, fault);
      return false;
    }
  return true;
}

}  // namespace

int startup(Run &run, int argc, char **argv) {
  if (!requireenv("TZ", nullptr, text::kNoTz))
    return 1;
  if (!requireenv("BAGS", run.bagdir, text::kNoBags))
    return 1;
  // Refuse now rather than deliver and then find the notice has no path.
  if (trimmeddirlength(run.bagdir) > kBagDirMax) {
    printf(text::kBagsTooLong, kBagDirMax);
    return 1;
  }
  if (!scanargs(run, argc, argv))
    return 1;
  bool configgiven = run.configfile[0] != '\0';  // -C alone reads nothing
  bool sendergiven = run.whofrom[0] != '\0';
  if (run.whoto.empty()) {
    if (!sendergiven)
      strcpy(run.whofrom, "nobody");
    printf(text::kNobody);
    return 1;
  }
  if (configgiven && (!useconfig(run, sendergiven) || !envelopeaddresses(run)))
    return 1;
  if (configgiven)
    openmaillog("send", run.account, false);
  if (run.whofrom[0] == '\0')
    strcpy(run.whofrom, "nobody");
  printf(text::kBanner);
  gethostname(run.host_name, sizeof run.host_name);
  run.host_name[sizeof run.host_name - 1] = '\0';
  return 0;
}

namespace {

// The dialogue for the message on standard input, from the relay's name
// to QUIT; the exit status. 0 means it reached its QUIT, and
// run.sendbounce then says whether a notice is due.
int transaction(Run &run) {
  const char *host;
  if (int status = startsession(run, &host))
    return status;
  Link &link = run.link;
  HeaderRules rules;
  if (run.account != nullptr)
    rules = headerrules(run, run.whofrom);
  Envelope e = envelopefor(run, run.whofrom);
  e.after = Envelope::kQuit;
  for (const recipient &r : run.whoto)
    e.recipients.push_back(r.address);
  TextSource text;
  text.in = stdin;
  text.size = [](const WireCount &how) { return textsize(how); };
  text.received = receivedline(run.host_name, run.rfc5322dates);
  text.rules = run.account != nullptr ? &rules : nullptr;
  text.copy = &run.copy;
  std::vector<Verdict> verdicts;
  Failure f = mailtransaction(link, host, e, text, &verdicts);
  recordverdicts(run, verdicts);
  logfirsttry(run, host, f, false, 0);
  if (f)
    return reportfailure(f, link, host);
  if (TextRead r = sendtext(stdin, nullptr, "\n", run.copy, text.rules); r.end == TextRead::kUnreadable) {
    fprintf(stderr, text::kReadError, strerror(r.error), text::kNoNoticeWritten);
    close_server(link);
    return 1;
  }
  // Out of step before QUIT, the verdicts read may not be the relay's.
  return close_server(link, run.sendok) < 0 ? 1 : 0;
}

}  // namespace

int send_main(int argc, char **argv) {
  // Line by line, so that the transcript on standard error and the
  // messages here keep their order in one log.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (startprogram(argc, argv, "send", text::kSendUsage) == 0)
    return 0;
  auto run = std::make_unique<Run>();
  int status = startup(*run, argc, argv);
  if (status != 0)
    return status;
  status = transaction(*run);
  if (status != 0 || !run->sendbounce)
    return status;
  std::string stored;
  status = storenotice(noticeof(*run), run->bagdir, &stored);
  logrunnotice(*run, stored);
  return status;
}
