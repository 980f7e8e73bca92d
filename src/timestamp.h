// Time stamps, always UTC with English month names, and the trace line.
#pragma once

#include <ctime>

// "07 Mar 95 14:03:09" for t; the text lasts until the next call.
const char *formatunixdate(time_t t);
const char *currentunixdate();
// "Received: by HOST; STAMP", without line end; lasts until the next call.
const char *receivedline(const char *host_name);
