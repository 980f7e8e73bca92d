/*
 * Builds failures that arise on this side, and checks that nothing but a closing 421 trails a
 * verdict.
 */
#include "envelope.h"

#include "clientlib.h"

Failure localfailure(Phase phase, std::string detail, bool quit) {
  Failure f;
  f.fault = Fault::kLocal;
  f.phase = phase;
  f.detail = std::move(detail);
  f.quit = quit;
  return f;
}

Failure textfault(const TextRead &r) {
  // Detail stays empty: the front ends word this failure from unreadable and error.
  Failure f = localfailure(Phase::kText, "", false);
  f.unreadable = r.end == TextRead::kUnreadable;
  f.error = r.error;
  return f;
}

bool verdictalone(Link &link) { return sockinstep(link.sock) || link.lost() == SockStream::kClosing; }
