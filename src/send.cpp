#include "send.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

#include "bagfile.h"
#include "crypto.h"
#include "notice.h"
#include "run.h"
#include "transaction.h"

#ifndef SEND_VERSION
#define SEND_VERSION "unknown"
#endif

namespace {

constexpr const char *kDefaultConfig = "c:/tcpip/etc/sender.cf";
constexpr int kSmtpPort = 25;
constexpr int kSmtpsPort = 465;  // TLS from the first byte (RFC 8314)

const char kUsage[] =
    "usage: send [-CPATH] [-f SENDER] RECIPIENT...\n"
    "Sends the message on standard input to each RECIPIENT through one SMTP relay,\n"
    "and stores a notice for the sender in the bag directory when some are refused.\n"
    "\n"
    "  -f SENDER   the envelope sender (default: nobody)\n"
    "  -CPATH      the configuration file\n"
    "  --help      this text\n"
    "  --version   the version\n"
    "\n"
    "Environment: TZ and BAGS (both required), MAILSERVER (the relay).\n"
    "See send(1) for everything else.\n";

// Copies an environment variable that must be set and non-empty.
// Returns false after printing message when it is not.
bool requireenv(const char *name, char *dest, const char *message) {
  const char *value = getenv(name);
  if (value == nullptr || *value == '\0') {
    printf("%s", message);
    return false;
  }
  if (strlen(value) >= kTextSize) {
    printf("%s variable too long (at most %d characters).\n", name, kTextSize - 1);
    return false;
  }
  strcpy(dest, value);
  return true;
}

bool haslinebreak(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// Reads the options and recipients; false after a refusal was printed.
bool scanargs(Run &run, int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] == '-') {
      if (arg[1] == 'C') {
        if (strlen(arg + 2) >= kTextSize) {
          printf("Configuration path too long (at most %d characters).\n", kTextSize - 1);
          return false;
        }
        strcpy(run.configfile, arg + 2);
      } else if (arg[1] == 'f') {
        if (++i >= argc) {
          printf("Option -f needs the sender address as the next argument.\n");
          return false;
        }
        if (strlen(argv[i]) >= kTextSize) {
          printf("Sender address too long (at most %d characters).\n", kTextSize - 1);
          return false;
        }
        if (haslinebreak(argv[i])) {
          printf("Sender address contains a line break.\n");
          return false;
        }
        strcpy(run.whofrom, argv[i]);
      } else {
        printf("Unknown option %s; ignored\n", arg);
      }
      continue;
    }
    if (run.whotocount >= kMaxRecipients) {
      printf("Too many recipients (at most %d).\n", kMaxRecipients);
      return false;
    }
    if (strlen(arg) >= kTextSize) {
      printf("Recipient address %d too long (at most %d characters).\n", run.whotocount + 1, kTextSize - 1);
      return false;
    }
    if (haslinebreak(arg)) {
      printf("Recipient address %d contains a line break.\n", run.whotocount + 1);
      return false;
    }
    strcpy(run.whoto[run.whotocount++].address, arg);
  }
  return true;
}

void settimeouts(Timeouts &t, int seconds) {
  if (seconds < 0) {  // RFC 5321 4.5.3.2's values
    t = {30000, 300000, 300000, 120000, 180000, 600000};
    return;
  }
  int ms = seconds == 0 ? -1 : seconds * 1000;
  t = {ms, ms, ms, ms, ms, ms};
}

// With a file the addresses go as RFC 5321 writes them, each right inside
// its brackets: one that could end them early is refused before anything
// is sent. false after the reason was printed.
bool envelopeaddresses(const Run &run) {
  if (const char *fault = addressfault(run.whofrom)) {
    printf("Sender address %s.\n", fault);
    return false;
  }
  for (int i = 0; i < run.whotocount; ++i)
    if (const char *fault = addressfault(run.whoto[i].address)) {
      printf("Recipient address %d %s.\n", i + 1, fault);
      return false;
    }
  return true;
}

}  // namespace

// A closed standard descriptor would be taken by the socket: the transcript
// would go into the SMTP session, or the text be read from it.
void openstandardfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

bool useconfig(Run &run, bool sendergiven) {
  std::string error;
  if (readconfig(run.configfile, &run.config, &error) < 0) {
    printf("%s\n", error.c_str());
    return false;
  }
  if (!run.config.ignored.empty()) {
    std::string names;
    for (const std::string &k : run.config.ignored)
      names += (names.empty() ? "" : ", ") + k;
    fprintf(stderr, "%s: ignored, send does not use them: %s\n", run.configfile, names.c_str());
  }
  run.account = chooseaccount(run.config, sendergiven ? run.whofrom : "", &error);
  if (run.account == nullptr) {
    printf("%s\n", error.c_str());
    return false;
  }
  const Account &chosen = *run.account;
  if (!chosen.auth.empty() && !chosen.tls) {
    printf("%s: the account %s asks for auth without tls on: no credential crosses an unencrypted link.\n",
           run.configfile, chosen.name.c_str());
    return false;
  }
  if (!chosen.auth.empty() && chosen.user.empty()) {
    printf("%s: the account %s asks for auth without a user.\n", run.configfile, chosen.name.c_str());
    return false;
  }
  // Checked for root too: a password must be its owner's alone.
  if (run.config.holdspassword && ((run.config.mode & 077) != 0 || run.config.uid != geteuid())) {
    printf("%s: it holds a password, so it must be readable and writable by its owner only, and that must be "
           "you (mode %04o).\n",
           run.configfile, run.config.mode);
    return false;
  }
  if (!sendergiven && !run.account->from.empty())
    snprintf(run.whofrom, sizeof run.whofrom, "%s", run.account->from.c_str());
  const Account &a = *run.account;
  bool implicit = a.tls && !a.tls_starttls;
  run.link.port = a.port > 0 ? a.port : implicit ? kSmtpsPort : kSmtpPort;
  if (a.tls) {
    // Loaded now, so that a run that cannot have TLS ends before connecting.
    if (crypto() == nullptr)
      return false;
    run.link.implicittls = implicit;
    TlsSettings &t = run.link.tlssettings;
    t.trustfile = a.tls_trust_file;
    t.fingerprint = a.tls_fingerprint;
    t.certcheck = a.tls_certcheck;
    t.certfile = a.tls_cert_file;
    t.keyfile = a.tls_key_file;
    t.hostoverride = a.tls_host_override;
    t.minversion = a.tls_min_version;
  }
  settimeouts(run.link.timeouts, run.account->timeout);
  return true;
}

int startup(Run &run, int argc, char **argv) {
  if (!requireenv("TZ", run.tzone, "TZ variable not set (ie, SET TZ=PST8PDT)"))
    return 1;
  if (!requireenv("BAGS", run.bagdir, "BAGS variable not set (ie, SET BAGS=C:/BAGS/)"))
    return 1;
  // Refuse now rather than deliver and then find the notice has no path.
  if (trimmeddirlength(run.bagdir) > kBagDirMax) {
    printf("BAGS variable too long for a bag file path (at most %d characters).\n", kBagDirMax);
    return 1;
  }
  if (!scanargs(run, argc, argv))
    return 1;
  // -C alone keeps the default path, which is never read.
  bool configgiven = run.configfile[0] != '\0';
  if (!configgiven)
    strcpy(run.configfile, kDefaultConfig);
  bool sendergiven = run.whofrom[0] != '\0';
  if (run.whotocount == 0) {
    if (!sendergiven)
      strcpy(run.whofrom, "nobody");
    printf("Nobody to send to.\n");
    return 1;
  }
  if (configgiven && (!useconfig(run, sendergiven) || !envelopeaddresses(run)))
    return 1;
  if (run.whofrom[0] == '\0')
    strcpy(run.whofrom, "nobody");
  printf("VESK smtp sender\n");
  gethostname(run.host_name, sizeof run.host_name);
  run.host_name[sizeof run.host_name - 1] = '\0';
  return 0;
}

int startprogram(int argc, char **argv, const char *name, const char *usage) {
  openstandardfds();
  // A reader of the transcript that went away must not stop the run: the
  // notice is still due. Writes to the relay never raise it either.
  signal(SIGPIPE, SIG_IGN);
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf("%s %s\n", name, SEND_VERSION);
    return 0;
  }
  return -1;
}

int send_main(int argc, char **argv) {
  // Line by line, so that the transcript on standard error and the
  // messages here keep their order in one log.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  if (startprogram(argc, argv, "send", kUsage) == 0)
    return 0;
  auto run = std::make_unique<Run>();
  int status = startup(*run, argc, argv);
  if (status != 0)
    return status;
  status = transaction(*run);
  if (status != 0 || !run->sendbounce)
    return status;
  return writebounce(*run);
}
