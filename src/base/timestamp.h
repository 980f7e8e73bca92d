// Time stamps, always UTC with English month names, and the trace line.
#pragma once

#include <ctime>
#include <string>

// "07 Mar 95 14:03:09" for unixtime; the text lasts until the next call.
const char *formatunixdate(time_t unixtime);
const char *currentunixdate();
// RFC 5322's form, in UTC with English names: "Tue, 22 Dec 2026 14:03:09 +0000".
std::string rfc5322date(time_t unixtime);
// "Received: by HOST; STAMP", without line end; lasts until the next call.
// With rfc5322, STAMP in RFC 5322's form.
const char *receivedline(const char *host_name, bool rfc5322 = false);
