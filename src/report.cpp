#include "report.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ascii.h"
#include "clientlib.h"
#include "run.h"
#include "texts.h"

void endlink(const Failure &f, Link &link) {
  if (f.quit)
    close_server(link);
  else
    drop_server(link);
}

void echoreply(const char *reply) {
  if (strlen(reply) < 5)
    return;
  char shown[kLineSize];
  printable(reply + 4, shown, sizeof shown);
  for (const char *p = shown; *p != '\0'; ++p)
    putchar(*p == '\\' ? '\n' : *p);
}

int reportfailure(const Failure &f, Link &link, const char *host) {
  switch (f.fault) {
    case Fault::kNone:
      return 0;
    case Fault::kRefused:
    case Fault::kDeferred:
      if (f.phase == Phase::kGreeting) {
        printf(text::kUnexpectedGreeting, host, atoi(f.reply.c_str()));
        close_server(link);
      } else if (strtol(f.reply.c_str(), nullptr, 10) == 999) {
        // The relay's own code for a client it will not serve at all.
        close_server(link);
        fprintf(stderr, text::kCannotPost);
      } else if (f.phase == Phase::kDot) {
        close_server(link);
        printf(text::kNotPosted);
        echoreply(f.reply.c_str());
      } else {
        fprintf(stderr, text::kRemoteError, printable(f.reply).c_str());
        close_server(link);
      }
      return 1;
    case Fault::kLost:
    case Fault::kTimedOut:
      if (f.phase == Phase::kConnect) {
        printf(text::kCouldNotConnect, host);
      } else if (f.awaited.empty()) {
        fprintf(stderr, text::kTimedOutSending, host);
      } else if (f.fault == Fault::kTimedOut) {
        fprintf(stderr, text::kTimedOutWaiting, f.awaited.c_str(), host, f.maybedelivered ? text::kMayHaveGone : "");
      } else {
        fprintf(stderr, text::kLostWaiting, host, f.awaited.c_str());
      }
      endlink(f, link);
      return 1;
    case Fault::kOutOfStep:
      outofstep(link, f.maybedelivered);  // nothing more is sent, nothing awaited
      return 1;
    case Fault::kTls:
    case Fault::kAuth:
    case Fault::kLocal:
      if (f.phase == Phase::kText) {
        drop_server(link);  // no dot line went out: the relay drops the transaction
        if (f.error != 0 && !f.detail.empty())
          fprintf(stderr, text::kReadError, strerror(f.error), text::kNotSent);
        return 1;
      }
      if (!f.detail.empty())
        fprintf(stderr, text::kDetail, f.detail.c_str());
      endlink(f, link);
      return 1;
  }
  return 1;
}
