#include "send.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "clientlib.h"
#include "sockstream.h"
#include "textinput.h"

recipient whoto[kMaxRecipients];
int32_t whotocount;
char whofrom[kTextSize];
char host_name[kTextSize];
char bagdir[kTextSize];
char bouncemsg[kCopySize];
int32_t bounceofs;
std::string bouncenote;

namespace {

char configfile[kTextSize];
char tzone[kTextSize];
char generic[kCommandSize];
int32_t sendok;
int32_t sendbounce;

int copylen;       // length of the text in bouncemsg
bool copying;      // the current input line goes into the copy

struct FileCloser {
  void operator()(FILE *f) const { fclose(f); }
};
using File = std::unique_ptr<FILE, FileCloser>;

// ---- start-up ----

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

// The bag directory text as it will stand in a bag file's path.
size_t trimmeddirlength(const char *dir) {
  size_t len = strlen(dir);
  if (len > 2 && dir[len - 1] == kPathSeparator)
    --len;
  return len;
}

bool haslinebreak(const char *text) { return strpbrk(text, "\r\n") != nullptr; }

// Reads the options and recipients; false after a refusal was printed.
bool scanargs(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] == '-') {
      if (arg[1] == 'C') {
        if (strlen(arg + 2) >= kTextSize) {
          printf("Configuration path too long (at most %d characters).\n", kTextSize - 1);
          return false;
        }
        strcpy(configfile, arg + 2);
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
        strcpy(whofrom, argv[i]);
      } else {
        printf("Unknown option %s; ignored\n", arg);
      }
      continue;
    }
    if (whotocount >= kMaxRecipients) {
      printf("Too many recipients (at most %d).\n", kMaxRecipients);
      return false;
    }
    if (strlen(arg) >= kTextSize) {
      printf("Recipient address %d too long (at most %d characters).\n", whotocount + 1, kTextSize - 1);
      return false;
    }
    if (haslinebreak(arg)) {
      printf("Recipient address %d contains a line break.\n", whotocount + 1);
      return false;
    }
    strcpy(whoto[whotocount++].address, arg);
  }
  return true;
}

// Sets up the run; 0 to go on, else the exit status.
int startup(int argc, char **argv) {
  whofrom[0] = configfile[0] = tzone[0] = '\0';
  memset(whoto, 0, sizeof whoto);
  memset(bouncemsg, 0, sizeof bouncemsg);
  bouncenote.clear();
  bounceofs = whotocount = sendok = sendbounce = 0;
  copylen = 0;

  if (!requireenv("TZ", tzone, "TZ variable not set (ie, SET TZ=PST8PDT)"))
    return 1;
  if (!requireenv("BAGS", bagdir, "BAGS variable not set (ie, SET BAGS=C:/BAGS/)"))
    return 1;
  // Refuse now rather than deliver and then find the notice has no path.
  if (trimmeddirlength(bagdir) > kBagDirMax) {
    printf("BAGS variable too long for a bag file path (at most %d characters).\n", kBagDirMax);
    return 1;
  }
  if (!scanargs(argc, argv))
    return 1;
  if (configfile[0] == '\0')
    strcpy(configfile, "c:/tcpip/etc/sender.cf");
  if (whofrom[0] == '\0')
    strcpy(whofrom, "nobody");
  if (whotocount == 0) {
    printf("Nobody to send to.\n");
    return 1;
  }
  printf("VESK smtp sender\n");
  gethostname(host_name, sizeof host_name);
  host_name[sizeof host_name - 1] = '\0';
  return 0;
}

// ---- mail transaction ----

void copybegin() {
  bounceofs = copylen;
  copying = bounceofs <= kCopyBound - 1;
}

// Appends to the copy, keeping room for `reserve` more characters, so
// that a line end always fits and the buffer never overflows.
void copyadd(const char *text, size_t len, size_t reserve) {
  if (!copying)
    return;
  size_t room = static_cast<size_t>(kCopySize - 1 - copylen) - reserve;
  if (len > room)
    len = room;
  memcpy(bouncemsg + copylen, text, len);
  copylen += static_cast<int>(len);
  bouncemsg[copylen] = '\0';
}

// Sends a command and reads its one reply line into reply.
void command(const char *text, char *reply) {
  put_server(text);
  get_server(reply, kLineSize);
}

// A refused HELO, MAIL FROM or DATA ends the run.
int refusal(const char *reply) {
  if (strtol(reply, nullptr, 10) == 999) {
    close_server();
    fprintf(stderr, "Sorry, you can't post from this machine.\n");
  } else {
    fprintf(stderr, "*** Remote error: %s\n", reply);
    close_server();
  }
  return 1;
}

// The relay's text after its code; a backslash stands for a line break.
void echoreply(const char *reply) {
  if (strlen(reply) < 5)
    return;
  for (const char *p = reply + 4; *p != '\0' && *p != '\r'; ++p)
    putchar(*p == '\\' ? '\n' : *p);
}

int transaction() {
  const char *host = getserverbyfile(kServerFile);
  if (host == nullptr) {
    fprintf(stderr, "Can't get the name of the news server from %s.\n", kServerFile);
    fprintf(stderr, "Either fix this file, or put MAILSERVER in your enviroment.\n");
    return 1;
  }
  int code = server_init(host);
  if (sockt < 0) {
    printf("Couldn't connect to %s mail server, try again later.\n", host);
    return 1;
  }
  printf("Connnection handle %i\n", code);
  if (handle_server_response(code, host) < 0) {
    close_server();
    return 1;
  }

  char reply[kLineSize];
  snprintf(generic, sizeof generic, "HELO %.255s", host_name);
  command(generic, reply);
  if (reply[0] != '2')
    return refusal(reply);
  snprintf(generic, sizeof generic, "MAIL FROM: <%.255s>", whofrom);
  command(generic, reply);
  if (reply[0] != '2')
    return refusal(reply);

  for (int i = 0; i < whotocount; ++i) {
    recipient &r = whoto[i];
    snprintf(generic, sizeof generic, "RCPT TO: <%.255s>", r.address);
    command(generic, reply);
    // The whole reply line, cut to what the table holds.
    snprintf(r.reason, sizeof r.reason, "%.255s", reply);
    if (reply[0] == '2') {
      fprintf(stderr, "*** Accepted: %s\n", r.address);
      sendok = r.accepted = 1;
    } else {
      sendbounce = 1;
      fprintf(stderr, "*** Email address not accepted: %s\n", r.address);
    }
  }

  if (sendok) {
    command("DATA", reply);
    if (reply[0] != '2' && reply[0] != '3')
      return refusal(reply);
    // The text goes out in large writes; reading the reply flushes them.
    sockhold(sockt);
    sockprintf(sockt, "%s\r\n", receivedline());
    sendtext(stdin, sockt, "\r\n");
    sockprintf(sockt, ".\r\n");
    get_server(reply, kLineSize);
    if (reply[0] != '2') {
      close_server();
      printf("Article not accepted by server; not posted.\n");
      echoreply(reply);
      return 1;
    }
  }
  sendtext(stdin, -1, "\n");
  close_server();
  if (!sendbounce)
    return 0;
  return writebounce();
}

// ---- bag-directory files ----

constexpr int kMaxFailedCreates = 100;

// Creates a new file with a unique name in dir and leaves its path in path
// (kTextSize bytes). The file is created exclusively: a name that exists,
// a symlink included, is never opened, followed or emptied.
FILE *openunique(const char *dir, const char *ext, char *path) {
  static const char kCurrentDir[] = {'.', kPathSeparator, '\0'};
  if (dir == nullptr || *dir == '\0')
    dir = kCurrentDir;
  size_t dirlen = trimmeddirlength(dir);
  // directory, separator, eight digits, extension, NUL
  if (dirlen + 1 + 8 + strlen(ext) + 1 > static_cast<size_t>(kTextSize)) {
    errno = ENAMETOOLONG;
    return nullptr;
  }
  int failures = 0;
  bool changed = false;
  uint32_t firstnumber = 0;
  for (int attempt = 0;; ++attempt) {
    memcpy(path, dir, dirlen);
    path[dirlen] = '\0';
    mkdir(path, 0777);
    clock_t c = clock();
    time_t t = time(nullptr);
    // (T * 256 + c rem 256) mod 2^32; unsigned arithmetic wraps as needed.
    uint32_t number = static_cast<uint32_t>(t) * 256u + static_cast<uint32_t>(static_cast<int32_t>(c % 256));
    snprintf(path + dirlen, static_cast<size_t>(kTextSize) - dirlen, "%c%lx%s", kPathSeparator,
             static_cast<unsigned long>(number), ext);
    if (attempt == 0)
      firstnumber = number;
    else if (number != firstnumber)
      changed = true;

    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd >= 0) {
      if (FILE *f = fdopen(fd, "wb"))
        return f;
      close(fd);
      unlink(path);
    } else if (errno == EEXIST) {
      continue;  // taken: a merely used name never ends the attempts
    }
    if (++failures >= kMaxFailedCreates && changed)
      return nullptr;
  }
}

}  // namespace

// ---- message text ----

void resetcopy() {
  memset(bouncemsg, 0, sizeof bouncemsg);
  copylen = 0;
  bounceofs = 0;
}

int copylength() { return copylen; }

void sendtext(FILE *in, int sock, const char *eol) {
  TextLines lines(in);
  char line[kLineSize];
  bool first, last;
  size_t eollen = strlen(eol);
  while (lines.next(line, sizeof line, &first, &last) >= 0) {
    if (first) {
      copybegin();
      if (sock >= 0 && line[0] == '.')
        sockputc('.', sock);
    }
    if (sock >= 0) {
      if (last)
        sockprintf(sock, "%s\r\n", line);
      else
        sockputs(line, sock);
    }
    copyadd(line, strlen(line), eollen);
    if (last)
      copyadd(eol, eollen, 0);
  }
}

// ---- undeliverable-mail notice ----

void composenotice() {
  std::string &n = bouncenote;
  n.clear();
  n.reserve(kCopySize);
  n.append("From: mailer-daemon@").append(host_name).append("\n");
  n.append("To: ").append(whofrom).append("\n");
  n.append("Date: ").append(currentunixdate()).append("\n");
  n.append("Subject: undeliverable mail\n");
  n.append("\nThe following address(es) were undeliverable.\n\n");
  for (int i = 0; i < whotocount; ++i) {
    const recipient &r = whoto[i];
    if (r.accepted)
      continue;
    n.append(" address: ").append(r.address).append("\n");
    n.append(" reason : ").append(r.reason).append("\n\n");
  }
  n.append("\n --- Message follows: --- (may be truncated if long)\n\n");
}

int writebounce() {
  composenotice();
  char path[kTextSize];
  File output(openunique(bagdir, ".BAG", path));
  if (!output) {
    fprintf(stderr, "Can not create file in %s! \n", bagdir);
    return 0;
  }
  fprintf(output.get(), "#! rmail %lu %s\n", static_cast<unsigned long>(bouncenote.size() + copylen), whofrom);
  fwrite(bouncenote.data(), 1, bouncenote.size(), output.get());
  fwrite(bouncemsg, 1, static_cast<size_t>(copylen), output.get());
  bool failed = ferror(output.get()) != 0;
  int err = errno;
  // The close writes what is still buffered: its failure counts too.
  if (fclose(output.release()) != 0 && !failed) {
    failed = true;
    err = errno;
  }
  if (failed) {
    // A bag file whose count is wrong is worse than none.
    unlink(path);
    fprintf(stderr, "Can not write file in %s! %s\n", bagdir, strerror(err));
  }
  return 0;
}

int send_main(int argc, char **argv) {
  // Line by line, so that the transcript on standard error and the
  // messages here keep their order in one log.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  int status = startup(argc, argv);
  if (status != 0)
    return status;
  return transaction();
}

// ---- time stamps ----

namespace {
char buf[150];
char buffer[kCommandSize];
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

const char *formatunixdate(time_t t) {
  tm when{};
  if (gmtime_r(&t, &when) == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  int year = (when.tm_year + 1900) % 100;
  if (year < 0)
    year += 100;
  snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d:%02d", when.tm_mday, kMonths[when.tm_mon], year,
           when.tm_hour, when.tm_min, when.tm_sec);
  return buf;
}

const char *currentunixdate() {
  tzset();
  return formatunixdate(time(nullptr));
}

const char *receivedline() {
  snprintf(buffer, sizeof buffer, "Received: by %s; %s", host_name, currentunixdate());
  return buffer;
}

FILE *uniquefileopen(const char *dir, const char *ext) {
  char path[kTextSize];
  return openunique(dir, ext, path);
}

FILE *uniquefile(const char *dir) { return uniquefileopen(dir, ".BAG"); }

FILE *uniquetemp(const char *dir) { return uniquefileopen(dir, ".TMP"); }

void makepath(const char *path) {
  char work[512];
  size_t len = strlen(path);
  if (len >= sizeof work)
    return;  // longer than any path this tool makes
  memcpy(work, path, len + 1);
  for (size_t i = 1; i < len; ++i) {
    if (work[i] != kPathSeparator)
      continue;
    work[i] = '\0';
    mkdir(work, 0777);
    work[i] = kPathSeparator;
  }
}

int lower(int c) {
  int byte = c & 0xff;
  if (byte >= 'A' && byte <= 'Z')
    byte += 32;
  return static_cast<signed char>(byte);
}

int strneql(const char *a, const char *b, int n) {
  for (int i = 0; i < n; ++i) {
    int ca = lower(a[i]);
    if (ca != lower(b[i]))
      return 0;
    if (ca == 0)
      return 1;
  }
  return 1;
}
