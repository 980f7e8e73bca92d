#include "report.h"

#include <cstdio>

#include "clientlib.h"

namespace {

void say(const Told &t) {
  fputs(t.out.c_str(), stdout);
  fputs(t.err.c_str(), stderr);
}

}  // namespace

int tell(const Told &t, const Failure &f, Link &link) {
  if (!t.afterend)
    say(t);
  switch (t.end) {
    case LinkEnd::kOpen:
    case LinkEnd::kReset:
      break;
    case LinkEnd::kQuit:
      close_server(link);
      break;
    case LinkEnd::kDrop:
      drop_server(link);
      break;
    case LinkEnd::kOutOfStep:
      outofstep(link, f.maybedelivered);  // which says so
      break;
  }
  if (t.afterend)
    say(t);
  return t.status;
}

int reportfailure(const Failure &f, Link &link, const char *host) {
  return tell(told(f, FrontEnd::kSend, host), f, link);
}
