// How the front ends tell of a failed session or transaction: the lines
// that failure.h's table gives, and the link ended as it says.
#pragma once

#include "failure.h"

struct Link;

// Says what verdict says of failure, before or after ending the link as
// verdict says (kQuit, kDrop or kOutOfStep; kOpen and kReset leave it to
// the caller). verdict.status.
int tell(const Told &verdict, const Failure &failure, Link &link);

// send's word on failure in the dialogue with host, the link ended: 1, its exit
// status (0 for no failure).
int reportfailure(const Failure &failure, Link &link, const char *host);
