// How the front ends tell of a failed session or transaction: the lines
// that failure.h's table gives, and the link ended as it says.
#pragma once

#include "failure.h"

struct Link;

// Says what t says of f, before or after ending the link as t says
// (kQuit, kDrop or kOutOfStep; kOpen and kReset leave it to the caller).
// t.status.
int tell(const Told &t, const Failure &f, Link &link);

// send's word on f in the dialogue with host, the link ended: 1, its exit
// status (0 for no failure).
int reportfailure(const Failure &f, Link &link, const char *host);
