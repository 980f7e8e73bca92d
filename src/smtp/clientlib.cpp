#include "clientlib.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>
#include <unistd.h>

#include "connect.h"
#include "files.h"
#include "texts.h"

namespace {

constexpr int kNameSize = 256;
constexpr int kGreetingSize = 2048;


// A reply without end: the link is given up.
int overlongreply(Link &link) {
  fprintf(stderr, text::kReplyTooLong, kReplyMax, kReplyLinesMax);
  link.sock.state = SockStream::kFailed;
  return -1;
}

// Reads one reply line to its LF into text (kReplyLineMax + 1 bytes): the
// line without its line end, cut at its first CR, or else its LF, and at
// kReplyLineMax characters; what is cut is read and dropped, never left to
// pass for the next reply. -1 when the line never ended.
int getreplyline(Link &link, char *text, long *budget) {
  char piece[kReplyLineMax + 3];  // the longest whole line, CR, LF, NUL
  long n = sockgetline(piece, sizeof piece, link.sock);
  if (n > 0)
    *budget -= n;
  if (n <= 0 || piece[n - 1] != '\n') {
    if (n < 0 || static_cast<size_t>(n) < sizeof piece - 1)
      return -1;  // the stream ended inside the line, or failed
    char rest[kReplyLineMax];
    long m;
    do {
      m = sockgetline(rest, sizeof rest, link.sock);
      if (m < 0 || (static_cast<size_t>(m) < sizeof rest - 1 && (m == 0 || rest[m - 1] != '\n')))
        return -1;
      if ((*budget -= m) < 0)
        return overlongreply(link);
    } while (rest[m - 1] != '\n');
  }
  if (*budget < 0)
    return overlongreply(link);
  piece[kReplyLineMax] = '\0';
  char *end = strchr(piece, '\r');
  if (end == nullptr)
    end = strchr(piece, '\n');
  if (end != nullptr)
    *end = '\0';
  strcpy(text, piece);
  return 0;
}

// Appends text to line, cutting it at size - 1 bytes.
void appendcut(std::string &line, int size, const char *text) {
  size_t room = static_cast<size_t>(size) - 1;
  if (line.size() < room)
    line.append(text, std::min(strlen(text), room - line.size()));
}

// The length of the enhanced status code and its blank after a reply
// line's code, which a continuation line repeats, as in "550-5.1.1 text";
// 0 when it has none.
size_t repeatedcode(const std::string &line) {
  size_t n = line.size() > 4 ? enhancedcode(line, 4, line[0]) : 0;
  return n > 0 && line.size() > 4 + n && line[4 + n] == ' ' ? n + 1 : 0;
}

// The last line of a reply is the first whose fourth character is not '-'.
bool continues(const char *text) { return strlen(text) > 3 && text[3] == '-'; }

}  // namespace

const char *getserverbyfile(const char *file) {
  static char buf[kNameSize];
  if (const char *env = getenv("MAILSERVER")) {
    if (strlen(env) >= sizeof buf) {
      fprintf(stderr, text::kMailserverTooLong, kNameSize - 1);
      return nullptr;
    }
    strcpy(buf, env);
    return buf;
  }
  if (file == nullptr)
    return nullptr;
  File f(fopen(file, "rbe"));
  if (!f)
    return nullptr;
  // Each line is read to its end, so no tail of a long line passes for one.
  char line[kNameSize + 1];  // one more, for the CR of a CR LF line end
  for (int number = 1;; ++number) {
    size_t len = 0;
    bool toolong = false, any = false;
    int c;
    while ((c = getc(f.get())) != EOF && c != '\n') {
      any = true;
      if (len < sizeof line - 1)
        line[len++] = static_cast<char>(c);
      else
        toolong = true;
    }
    if (c == EOF && !any)
      return nullptr;
    // A file with CR LF line ends names the relay, not the relay and a CR.
    if (c == '\n' && len > 0 && line[len - 1] == '\r' && !toolong)
      --len;
    toolong = toolong || len > static_cast<size_t>(kNameSize - 1);
    line[len] = '\0';  // a NUL byte in the line ends its text
    if (line[0] == '\0' || line[0] == '#')
      continue;
    if (toolong) {
      fprintf(stderr, text::kServerLineTooLong, file, number,
              kNameSize - 1);
      return nullptr;
    }
    strcpy(buf, line);
    return buf;
  }
}

Link::~Link() {
  if (sock.fd >= 0)
    close(sock.fd);
}

int server_init(Link &link, const char *host) {
  Connected c = link.port > 0 ? connectrelay(host, link.port, link.timeouts.connect, link.log)
                              : get_tcp_socket(host, link.log);
  link.sock.reset(c.fd);
  link.host = host;
  link.quit = Link::kQuitUnsent;
  link.unknownhost = c.unknownhost;
  if (c.fd < 0)
    return -1;
  if (link.implicittls && starttls(link, host) < 0) {
    link.tlsfailed = true;
    drop_server(link);
    return -1;
  }
  link.sock.timeout_ms = link.timeouts.greeting;
  Reply greeting;
  if (get_server(link, &greeting, kGreetingSize) < 0)
    return 0;
  return greeting.code;
}

namespace {
int readreply(Link &link, Reply *reply, int size);
}  // namespace

void put_server(Link &link, const char *command) {
  if (!sockinstep(link.sock))
    return;  // never shown as sent
  echo_server(link, command);
  sockowe(link.sock);
  sockprintf(link.sock, "%s\r\n", command);
}

void queue_server(Link &link, const char *command) {
  sockowe(link.sock, command);
  sockprintf(link.sock, "%s\r\n", command);
}

void echo_server(const Link &link, const char *command) { transcript(link.log, text::kSent, command); }

void put_secret(Link &link, const char *shown, const std::string &line) {
  if (!sockinstep(link.sock))
    return;
  transcript(link.log, text::kSent, shown);
  sockowe(link.sock);
  sockwrite(link.sock, line.data(), line.size());
}

int get_server(Link &link, Reply *reply, int size) {
  SockStream &s = link.sock;
  if (!s.due.empty()) {
    // The reply answers the oldest command owed one, shown now if not yet.
    if (!s.due.front().empty())
      echo_server(link, s.due.front().c_str());
    s.due.pop_front();
  }
  if (s.state == SockStream::kClosing && !sockwaiting(s))
    return -1;  // the relay's 421 is read: nothing more comes
  int r = readreply(link, reply, size);
  if (r < 0) {
    s.due.clear();  // none comes behind a reply lost
  } else if (reply->closing()) {
    // The relay is closing the session (RFC 5321 3.8): the replies owed
    // never come, and nothing more goes.
    s.due.clear();
    s.state = SockStream::kClosing;
    link.closedwith = *reply;
  } else if (!s.due.empty()) {
    // A reply beyond those owed shows as soon as it is here: the stream is
    // out of step from then on, and no reply after it is read.
    sockinstep(s);
  }
  return r;
}

namespace {

int readreply(Link &link, Reply *reply, int size) {
  // The time limit is for the whole reply, however slowly it trickles in:
  // the socket's reads end at this reply's deadline while it is read.
  struct ReplyDeadline {
    SockStream &s;
    explicit ReplyDeadline(SockStream &sock) : s(sock) {
      if (s.timeout_ms >= 0)
        s.deadline_ms = nowms() + s.timeout_ms;
    }
    ~ReplyDeadline() { s.deadline_ms = -1; }
  } deadline(link.sock);
  *reply = Reply{};
  char text[kReplyLineMax + 1];
  long budget = kReplyMax;
  if (getreplyline(link, text, &budget) < 0)
    return -1;
  *reply = parsereply(text);
  std::string &line = reply->text;
  const std::string first = line;
  line.clear();
  appendcut(line, size, text);
  size_t status = link.joinlines ? repeatedcode(first) : 0;  // "5.1.1 " after the code, repeated on each line
  if (link.joinlines && continues(text) && line.size() > 3)
    line[3] = ' ';
  for (int count = 1; continues(text); ++count) {
    if (count >= kReplyLinesMax)
      return overlongreply(link);
    if (getreplyline(link, text, &budget) < 0)
      return -1;
    reply->lines.push_back(text);
    if (strlen(text) > 4) {
      const char *more = text + 4;
      if (status > 0 && strncmp(more, first.c_str() + 4, status) == 0)
        more += status;
      appendcut(line, size, link.joinlines ? " / " : " ");
      appendcut(line, size, more);
    }
  }
  return 0;
}

}  // namespace

int starttls(Link &link, const char *host) {
  if (!link.tlssettings.certcheck && link.tlssettings.fingerprint.empty())
    fprintf(stderr, text::kCertcheckOff, host);
  std::unique_ptr<TlsTransport> tls = TlsTransport::start(link.sockt(), link.tlssettings, host, link.timeouts.command);
  if (!tls)
    return -1;
  link.tls = tls.get();
  link.sock.layer(std::move(tls));
  link.capabilities.clear();  // what the relay said in the clear counts no more
  transcript(link.log, text::kTlsState, link.tls->description().c_str());
  return 0;
}

void setcapabilities(Link &link, const std::vector<std::string> &lines) {
  link.capabilities.clear();
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].size() > 4)
      link.capabilities.push_back(lines[i].substr(4));
}

const char *capability(const Link &link, const char *keyword) {
  size_t n = strlen(keyword);
  for (const std::string &c : link.capabilities) {
    if (c.size() < n || strncasecmp(c.c_str(), keyword, n) != 0)
      continue;
    if (c.size() == n)
      return c.c_str() + n;
    if (c[n] == ' ')
      return c.c_str() + n + 1;
  }
  return nullptr;
}

namespace {

void quitwait(Link &link) {
  int wait = link.timeouts.command;
  if (wait < 0 || wait > kQuitWait)
    wait = kQuitWait;
  link.sock.timeout_ms = wait;
}

void closed(Link &link) {
  transcript(link.out, text::kClosing);
  close(link.sockt());
  link.sock.reset(-1);
  link.tls = nullptr;
  link.quit = Link::kQuitUnsent;
  link.closedwith = Reply{};
}

}  // namespace

bool quitreply(Link &link) {
  // The transaction's fate is settled: a QUIT refused, answered otherwise
  // or never changes it, and is not worth more than a short wait.
  long long wait = link.roundtrip_ms < 0 ? kQuitAheadWait : 4 * link.roundtrip_ms + 20;
  link.sock.timeout_ms = static_cast<int>(wait < kQuitAheadWait ? wait : kQuitAheadWait);
  // Its reply is the one owed last: shown as it is read.
  link.sock.due.assign(1, "QUIT");
  Reply reply;
  bool answered = get_server(link, &reply, kGreetingSize) == 0;
  link.quit = answered ? Link::kQuitAnswered : Link::kQuitUnanswered;
  if (link.lost() == SockStream::kTimedOut)
    link.sock.state = SockStream::kOk;  // the link is closed next, not given up
  return answered;
}

void roundtrip(Link &link, long long sentms) {
  long long took = nowms() - sentms;
  if (took >= 0 && (link.roundtrip_ms < 0 || took < link.roundtrip_ms))
    link.roundtrip_ms = took;
}

int close_server(Link &link, bool maybedelivered) {
  if (link.sockt() == -1)
    return 0;
  if (link.quit == Link::kQuitUnsent) {
    link.sock.due.clear();  // the transaction is over: what comes now is unasked
    sockinstep(link.sock);
  }
  if (link.lost() == SockStream::kClosing) {
    closed(link);  // the relay closes the session itself: no QUIT
    return 0;
  }
  if (link.lost() == SockStream::kOutOfStep) {
    outofstep(link, maybedelivered);
    return -1;
  }
  // The transaction is over: a lost reply to QUIT changes nothing, and
  // nothing after it is awaited, not even the relay's close_notify.
  quitwait(link);
  bool answered = link.quit == Link::kQuitAnswered;
  if (link.quit == Link::kQuitUnsent) {
    put_server(link, "QUIT");
    Reply reply;
    answered = get_server(link, &reply, kGreetingSize) == 0;
  } else if (link.quit == Link::kQuitSent) {
    answered = quitreply(link);
  }
  if (answered && link.tls)
    link.tls->shutdown(link.sock.timeout_ms);
  closed(link);
  return 0;
}

void outofstep(Link &link, bool maybedelivered) {
  fprintf(stderr, text::kOutOfStep, link.host.c_str(), maybedelivered ? text::kMayHaveGone : "");
  link.wasoutofstep = true;
  drop_server(link);
}

void drop_server(Link &link) {
  if (link.sockt() == -1)
    return;
  closed(link);
}
