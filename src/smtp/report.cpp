#include "report.h"

#include <cstdio>

#include "clientlib.h"

namespace {

void saytold(const Told &t) {
  fputs(t.out.c_str(), stdout);
  fputs(t.err.c_str(), stderr);
}

}  // namespace

int tell(const Told &verdict, const Failure &failure, Link &link) {
  if (!verdict.afterend)
    saytold(verdict);
  switch (verdict.end) {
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
      outofstep(link, failure.maybedelivered);  // which says so
      break;
  }
  if (verdict.afterend)
    saytold(verdict);
  return verdict.status;
}

int reportfailure(const Failure &failure, Link &link, const char *host) {
  return tell(told(failure, FrontEnd::kSend, host), failure, link);
}
