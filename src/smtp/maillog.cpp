#include "maillog.h"

#include <arpa/inet.h>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>
#include <vector>

#include "ascii.h"
#include "sizes.h"
#include "base64.h"
#include "clientlib.h"
#include "config.h"
#include "files.h"
#include "secret.h"
#include "texts.h"

namespace {

constexpr size_t kLoggedReply = 512;  // of a reply in a line: syslog takes a few KiB

struct LogState {
  std::vector<Secret> secrets;  // what no line may hold: the secret, and its base64 at each alignment
  bool syslog = false;
  std::string file;  // "" none, "-" standard output
  std::string timeformat;
  const char *ident = "send";
  long long opened = 0;
  std::string relayhost, relay;  // the relay noted, and its field
};

LogState &state() {
  static LogState s;
  return s;
}

int facilityof(const std::string &name) {
  static const struct {
    const char *name;
    int facility;
  } kFacilities[] = {{"LOG_USER", LOG_USER},     {"LOG_MAIL", LOG_MAIL},     {"LOG_LOCAL0", LOG_LOCAL0},
                     {"LOG_LOCAL1", LOG_LOCAL1}, {"LOG_LOCAL2", LOG_LOCAL2}, {"LOG_LOCAL3", LOG_LOCAL3},
                     {"LOG_LOCAL4", LOG_LOCAL4}, {"LOG_LOCAL5", LOG_LOCAL5}, {"LOG_LOCAL6", LOG_LOCAL6},
                     {"LOG_LOCAL7", LOG_LOCAL7}};
  for (const auto &f : kFacilities)
    if (name == f.name)
      return f.facility;
  return LOG_MAIL;  // "on"
}

// A text as one printable line: line breaks become spaces.
std::string flattened(const std::string &text, size_t most) {
  std::string s;
  for (size_t i = 0; i < text.size() && s.size() < most; ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') {
      if (!s.empty() && s.back() != ' ')
        s += ' ';
      continue;
    }
    s += c;
  }
  while (!s.empty() && s.back() == ' ')
    s.pop_back();
  return printable(s);
}

// path opened as open(2) would, but through no symbolic link on the way,
// one directory at a time (as openat2's RESOLVE_NO_SYMLINKS, on every
// kernel); -1 with errno set.
int opennolinks(const std::string &path, int flags, mode_t mode) {
  UniqueFd dir(path[0] == '/' ? open("/", O_PATH | O_DIRECTORY | O_CLOEXEC) : -1);
  int at = path[0] == '/' ? dir.get() : AT_FDCWD;
  if (path[0] == '/' && at < 0)
    return -1;
  size_t from = 0;
  for (size_t slash; (slash = path.find('/', from)) != std::string::npos; from = slash + 1) {
    std::string part = path.substr(from, slash - from);
    if (part.empty())
      continue;
    UniqueFd next(openat(at, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0)
      return -1;
    dir.reset(next.release());
    at = dir.get();
  }
  return openat(at, path.c_str() + from, flags | O_NOFOLLOW, mode);
}

// The log file opened to append, or -1. Root's run takes only a regular
// file of its own, of one link, reached through no symbolic link: its
// directory may be one that others write to (as /tmp).
int openlogfile(const std::string &path) {
  const int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
  if (geteuid() != 0)
    return open(path.c_str(), flags, 0600);
  int fd = path.empty() ? -1 : opennolinks(path, flags, 0600);
  struct stat st;
  if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 || st.st_uid != geteuid())) {
    close(fd);
    return -1;
  }
  return fd;
}

// line with each of the secrets' forms in it masked.
std::string masked(const std::string &line) {
  std::string out = line;
  for (const Secret &form : state().secrets)
    for (size_t at = out.find(form.text()); at != std::string::npos; at = out.find(form.text(), at + 5))
      out.replace(at, form.text().size(), "*****");
  return out;
}

void emit(int priority, const std::string &unmasked) {
  const std::string line = masked(unmasked);
  struct KeepErrno {
    int saved = errno;
    ~KeepErrno() { errno = saved; }
  } keep;  // callers say strerror(errno) after a line
  LogState &s = state();
  if (s.syslog)
    syslog(priority, "%s", line.c_str());
  if (s.file.empty())
    return;
  char when[128] = "";
  time_t now = time(nullptr);
  struct tm tm;
  if (localtime_r(&now, &tm) == nullptr ||
      strftime(when, sizeof when, s.timeformat.empty() ? "%b %d %H:%M:%S" : s.timeformat.c_str(), &tm) == 0)
    when[0] = '\0';  // a format too long for it: no time rather than an undefined one
  std::string text = std::string(when) + " " + s.ident + "[" + std::to_string(getpid()) + "]: " + line + "\n";
  int fd = s.file == "-" ? STDOUT_FILENO : openlogfile(s.file);
  if (fd < 0)
    return;  // the log is no reason to fail a delivery
  [[maybe_unused]] ssize_t written = write(fd, text.data(), text.size());  // one write: lines stay whole
  if (fd != STDOUT_FILENO)
    close(fd);
}

std::string addressfield(const std::string &address) { return "<" + flattened(address, kTextSize) + ">"; }

bool isdigit3(const std::string &r, size_t i, char cls) {
  return i + 3 <= r.size() && r[i] == cls && isdigit(static_cast<unsigned char>(r[i + 1])) &&
         isdigit(static_cast<unsigned char>(r[i + 2]));
}

}  // namespace

void openmaillog(const char *ident, const Account *account, bool bydefault) {
  LogState &s = state();
  if (s.syslog)
    closelog();
  std::string want = account != nullptr ? account->syslog : "";
  s.syslog = want.empty() ? bydefault : want != "off";
  s.file = account != nullptr ? account->logfile : "";
  s.timeformat = account != nullptr ? account->logfile_time_format : "";
  s.ident = ident;
  s.opened = time(nullptr);
  s.secrets.clear();
  if (s.syslog)
    openlog(ident, LOG_PID, facilityof(want));
}

void logsecret(const Secret &secret) {
  std::vector<Secret> &forms = state().secrets;
  forms.clear();
  if (secret.text().empty())
    return;
  forms.emplace_back(secret.text());
  // A relay may quote what it got in base64: the part of the secret's
  // base64 that does not depend on what came before it, at each of the
  // three alignments it can take.
  for (size_t pad = 0; pad < 3; ++pad) {
    Secret padded(std::string(pad, 'x') + secret.text()), encoded;
    base64encode(padded.text(), &encoded);
    const std::string &e = encoded.text();
    size_t from = pad == 0 ? 0 : 4, to = e.size() >= 4 ? e.size() - 4 : 0;
    if (to > from + 8)
      forms.emplace_back(e.substr(from, to - from));
  }
}

bool maillogging() { return state().syslog || !state().file.empty(); }

void noterelay(const Link &link, const char *host) {
  if (!maillogging() || host == nullptr)
    return;
  LogState &s = state();
  s.relayhost = host;
  s.relay = flattened(host, kTextSize);
  struct sockaddr_storage peer;
  socklen_t len = sizeof peer;
  if (getpeername(link.sockt(), reinterpret_cast<struct sockaddr *>(&peer), &len) != 0)
    return;
  char address[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (peer.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const struct sockaddr_in *>(&peer);
    inet_ntop(AF_INET, &in->sin_addr, address, sizeof address);
    port = ntohs(in->sin_port);
  } else if (peer.ss_family == AF_INET6) {
    const auto *in = reinterpret_cast<const struct sockaddr_in6 *>(&peer);
    inet_ntop(AF_INET6, &in->sin6_addr, address, sizeof address);
    port = ntohs(in->sin6_port);
  } else {
    return;
  }
  s.relay += std::string("[") + address + "]:" + std::to_string(port);
}

std::string relayfield(const char *host) {
  if (host == nullptr || host[0] == '\0')
    return "none";
  if (state().relayhost == host)
    return state().relay;
  return flattened(host, kTextSize);
}

std::string dsnof(const std::string &reply, const char *status) {
  if (strcmp(status, "expired") == 0)
    return "4.4.7";  // whatever the last try's reply said
  // The first "NNN " or "NNN-" of the status's class, where the reply is
  // quoted in a longer reason.
  const char cls = strcmp(status, "sent") == 0 ? '2' : strcmp(status, "deferred") == 0 ? '4' : '5';
  for (size_t i = 0; i < reply.size(); ++i) {
    if (i > 0 && isalnum(static_cast<unsigned char>(reply[i - 1])))
      continue;
    if (!isdigit3(reply, i, cls) || i + 3 >= reply.size() ||
        (reply[i + 3] != ' ' && reply[i + 3] != '-'))
      continue;
    if (size_t n = enhancedcode(reply, i + 4, cls))
      return reply.substr(i + 4, n);
    return std::string(1, cls) + ".0.0";
  }
  if (strcmp(status, "deferred") == 0)
    return "4.4.1";
  if (strcmp(status, "sent") == 0)
    return "2.0.0";
  return "5.0.0";
}

std::string outcomeline(const LogOutcome &o, long long now) {
  long long since = o.since > 0 ? o.since : now;
  std::string line = o.id.empty() ? "" : flattened(o.id, kTextSize) + ": ";
  line += "to=" + addressfield(o.to) + ", from=" + addressfield(o.from) + ", relay=" + o.relay +
          ", delay=" + std::to_string(now > since ? now - since : 0) + ", dsn=" + dsnof(o.reply, o.status) +
          ", status=" + o.status;
  if (!o.reply.empty())
    line += " (" + flattened(o.reply, kLoggedReply) + ")";
  return line;
}

void logoutcome(const LogOutcome &o) {
  if (!maillogging())
    return;
  LogOutcome at = o;
  if (at.since == 0)
    at.since = state().opened;
  emit(LOG_INFO, outcomeline(at, time(nullptr)));
}

void logoutcomes(LogOutcome o, const std::vector<std::string> &to) {
  for (const std::string &t : to) {
    o.to = t;
    logoutcome(o);
  }
}

void logmessage(const std::string &id, const std::string &from, size_t nrcpt, const char *status,
                const std::string &why) {
  if (!maillogging())
    return;
  std::string line = id.empty() ? "" : flattened(id, kTextSize) + ": ";
  line += "from=" + addressfield(from) + ", nrcpt=" + std::to_string(nrcpt) + ", status=" + status;
  if (!why.empty())
    line += " (" + flattened(why, kLoggedReply) + ")";
  emit(strcmp(status, "refused") == 0 ? LOG_ERR : LOG_INFO, line);
}

std::string loginname() {
  const struct passwd *pw = getpwuid(getuid());
  return pw != nullptr ? pw->pw_name : std::to_string(getuid());
}

void lognotice(const std::string &id, const std::string &to, size_t nrcpt, const std::string &path) {
  if (!maillogging())
    return;
  std::string line = id.empty() ? "" : flattened(id, kTextSize) + ": ";
  const char *name = strrchr(path.c_str(), '/');
  line += "notice=" + (path.empty() ? std::string("none") : flattened(name != nullptr ? name + 1 : path, kTextSize)) +
          ", to=" + addressfield(to) + ", nrcpt=" + std::to_string(nrcpt) +
          ", status=" + (path.empty() ? "unstored" : "stored");
  emit(LOG_INFO, line);
}

void logbag(const std::string &path, const std::string &to, const char *host, const char *status,
            const std::string &reply) {
  if (!maillogging())
    return;
  LogOutcome o;
  const char *name = strrchr(path.c_str(), '/');
  o.id = name != nullptr ? name + 1 : path;
  o.to = to;
  o.relay = relayfield(host);
  struct stat st;
  o.since = stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_mtime) : 0;
  o.status = status;
  o.reply = reply;
  logoutcome(o);
}

