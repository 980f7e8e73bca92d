#include "transaction.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "clientlib.h"
#include "run.h"
#include "timestamp.h"

namespace {

// Sends a command and reads its whole reply into reply (kLineSize bytes).
int command(Link &link, const char *text, char *reply, int timeout, std::vector<std::string> *lines = nullptr) {
  link.sock.timeout_ms = timeout;
  put_server(link, text);
  return get_server(link, reply, kLineSize, lines);
}

// A reply that never came ends the run, and no notice is written. QUIT is
// tried only on a link that the relay merely closed: one that went silent
// or was reset would not take it.
int lost(Link &link, const char *host, const char *what, bool maybedelivered = false) {
  SockStream::State why = link.lost();
  if (why == SockStream::kTimedOut)
    fprintf(stderr, "Timed out waiting for %s from %s.%s\n", what, host,
            maybedelivered ? " The message may have been delivered: check before sending it again." : "");
  else
    fprintf(stderr, "Lost the connection to %s while waiting for %s.\n", host, what);
  if (why == SockStream::kClosed)
    close_server(link);
  else
    drop_server(link);
  return 1;
}

int lostreply(Link &link, const char *host, const char *commandtext) {
  char what[kCommandSize + 32];
  snprintf(what, sizeof what, "the reply to %s", commandtext);
  return lost(link, host, what);
}

// A refused HELO, MAIL FROM or DATA ends the run.
int refusal(Link &link, const char *reply) {
  if (strtol(reply, nullptr, 10) == 999) {
    close_server(link);
    fprintf(stderr, "Sorry, you can't post from this machine.\n");
  } else {
    char shown[kLineSize];
    printable(reply, shown, sizeof shown);
    fprintf(stderr, "*** Remote error: %s\n", shown);
    close_server(link);
  }
  return 1;
}

// The relay's text after its code; a backslash stands for a line break.
void echoreply(const char *reply) {
  if (strlen(reply) < 5)
    return;
  char shown[kLineSize];
  printable(reply + 4, shown, sizeof shown);
  for (const char *p = shown; *p != '\0'; ++p)
    putchar(*p == '\\' ? '\n' : *p);
}

int readerror(const char *what) {
  fprintf(stderr, "Error reading the message from standard input: %s; %s\n", strerror(errno), what);
  return 1;
}

// The relay: the account's host, else MAILSERVER, else the server file.
const char *relayname(const Run &run) {
  if (run.account == nullptr || run.account->host.empty())
    return getserverbyfile(kServerFile);
  const char *host = run.account->host.c_str();
  if (getenv("MAILSERVER") != nullptr)
    fprintf(stderr, "Using the host %s of %s, not MAILSERVER.\n", host, run.configfile);
  return host;
}

// EHLO with a configuration file (HELO when the relay does not know it),
// HELO without; 0 to go on, else the exit status.
int hello(Run &run, const char *host) {
  Link &link = run.link;
  char generic[kCommandSize];
  char reply[kLineSize];
  if (run.account != nullptr) {
    const char *domain = run.account->domain.empty() ? run.host_name : run.account->domain.c_str();
    snprintf(generic, sizeof generic, "EHLO %.255s", domain);
    std::vector<std::string> lines;
    if (command(link, generic, reply, link.timeouts.command, &lines) < 0)
      return lostreply(link, host, generic);
    if (reply[0] == '2') {
      setcapabilities(link, lines);
      return 0;
    }
    int code = atoi(reply);
    // RFC 5321 4.1.4: a relay that does not know EHLO still knows HELO.
    if (code != 500 && code != 502 && code != 504 && code != 550)
      return refusal(link, reply);
    snprintf(generic, sizeof generic, "HELO %.255s", domain);
  } else {
    snprintf(generic, sizeof generic, "HELO %.255s", run.host_name);
  }
  if (command(link, generic, reply, link.timeouts.command) < 0)
    return lostreply(link, host, generic);
  if (reply[0] != '2')
    return refusal(link, reply);
  return 0;
}

}  // namespace

void printable(const char *text, char *out, int size) {
  int n = 0;
  for (; *text != '\0' && n < size - 1; ++text, ++n) {
    unsigned char c = static_cast<unsigned char>(*text);
    out[n] = (c < 32 && c != '\t') || c == 127 ? '?' : *text;
  }
  if (size > 0)
    out[n] = '\0';
}

int transaction(Run &run) {
  const char *host = relayname(run);
  if (host == nullptr) {
    fprintf(stderr, "Can't get the name of the news server from %s.\n", kServerFile);
    fprintf(stderr, "Either fix this file, or put MAILSERVER in your enviroment.\n");
    return 1;
  }
  Link &link = run.link;
  const Timeouts &limits = link.timeouts;
  int code = server_init(link, host);
  if (link.sockt() < 0) {
    printf("Couldn't connect to %s mail server, try again later.\n", host);
    return 1;
  }
  if (link.lost() != SockStream::kOk)
    return lost(link, host, "the greeting");
  printf("Connnection handle %i\n", code);
  if (handle_server_response(code, host) < 0) {
    close_server(link);
    return 1;
  }

  if (int status = hello(run, host))
    return status;
  char generic[kCommandSize];
  char reply[kLineSize];
  snprintf(generic, sizeof generic, "MAIL FROM: <%.255s>", run.whofrom);
  if (command(link, generic, reply, limits.command) < 0)
    return lostreply(link, host, generic);
  if (reply[0] != '2')
    return refusal(link, reply);

  for (int i = 0; i < run.whotocount; ++i) {
    recipient &r = run.whoto[i];
    snprintf(generic, sizeof generic, "RCPT TO: <%.255s>", r.address);
    if (command(link, generic, reply, limits.command) < 0)
      return lostreply(link, host, generic);
    // The whole reply, cut to what the table holds.
    snprintf(r.reason, sizeof r.reason, "%.255s", reply);
    if (reply[0] == '2') {
      fprintf(stderr, "*** Accepted: %s\n", r.address);
      run.sendok = r.accepted = 1;
    } else {
      run.sendbounce = 1;
      fprintf(stderr, "*** Email address not accepted: %s\n", r.address);
    }
  }

  if (run.sendok) {
    if (command(link, "DATA", reply, limits.data) < 0)
      return lostreply(link, host, "DATA");
    if (reply[0] != '2' && reply[0] != '3')
      return refusal(link, reply);
    // The text goes out in large writes; reading the reply flushes them.
    link.sock.timeout_ms = limits.text;
    sockhold(link.sock);
    sockprintf(link.sock, "%s\r\n", receivedline(run.host_name));
    if (sendtext(stdin, &link.sock, "\r\n", run.copy) < 0) {
      readerror("the message was not sent");
      drop_server(link);  // no dot line: the relay drops the transaction
      return 1;
    }
    sockprintf(link.sock, ".\r\n");
    if (sockflush(link.sock) < 0 && link.lost() == SockStream::kTimedOut) {
      fprintf(stderr, "Timed out sending the message text to %s.\n", host);
      drop_server(link);
      return 1;
    }
    link.sock.timeout_ms = limits.dot;
    if (get_server(link, reply, kLineSize) < 0)
      return lost(link, host, "the reply to the end of the message", true);
    if (reply[0] != '2') {
      close_server(link);
      printf("Article not accepted by server; not posted.\n");
      echoreply(reply);
      return 1;
    }
  }
  if (sendtext(stdin, nullptr, "\n", run.copy) < 0) {
    readerror("no notice was written");
    close_server(link);
    return 1;
  }
  close_server(link);
  return 0;
}
