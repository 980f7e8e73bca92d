#include "timestamp.h"

#include <cstdio>

namespace {
char buf[150];
char buffer[1024];
constexpr const char *kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
}  // namespace

const char *formatunixdate(time_t unixtime) {
  tm when{};
  if (gmtime_r(&unixtime, &when) == nullptr) {
    buf[0] = '\0';
    return buf;
  }
  int year = (when.tm_year + 1900) % 100;
  if (year < 0)
    year += 100;
  snprintf(buf, sizeof buf, "%02d %s %02d %02d:%02d:%02d", when.tm_mday, kMonths[when.tm_mon], year,
           when.tm_hour, when.tm_min, when.tm_sec);
  return buf;
}

std::string rfc5322date(time_t unixtime) {
  static constexpr const char *kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  tm when{};
  if (gmtime_r(&unixtime, &when) == nullptr)
    return {};
  char text[64];
  snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[when.tm_wday], when.tm_mday,
           kMonths[when.tm_mon], when.tm_year + 1900, when.tm_hour, when.tm_min, when.tm_sec);
  return text;
}

const char *currentunixdate() {
  tzset();
  return formatunixdate(time(nullptr));
}

const char *receivedline(const char *host_name, bool rfc5322) {
  if (rfc5322)
    snprintf(buffer, sizeof buffer, "Received: by %.255s; %s", host_name, rfc5322date(time(nullptr)).c_str());
  else
    snprintf(buffer, sizeof buffer, "Received: by %.255s; %s", host_name, currentunixdate());
  return buffer;
}
