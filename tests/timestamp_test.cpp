/*
 * Checks the UTC stamps, such as "07 Mar 95 14:03:09", and the trace line that carries one.
 * FAKE_TIME pins the clock where an exact result is expected. Environment and locale belong to the
 * whole process, so a test that changes them clears them before it ends.
 */
#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include "timestamp.h"

TEST(FormatUnixDate, FixedTimes) {
  struct Case {
    time_t t;
    const char *stamp;
  } cases[] = {
      {794584989, "07 Mar 95 14:03:09"},  // 7 March 1995
      {946684800, "01 Jan 00 00:00:00"},  // 2000, midnight, first of the month
      {1104537599, "31 Dec 04 23:59:59"},
      {1117584000, "01 Jun 05 00:00:00"},
      {0, "01 Jan 70 00:00:00"},
      {1798761600, "01 Jan 27 00:00:00"},
  };
  for (const Case &c : cases)
    EXPECT_STREQ(formatunixdate(c.t), c.stamp);
}

TEST(FormatUnixDate, EnglishMonthsWhateverTheLocale) {
  const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // German abbreviates some months differently, such as Mai, Okt and Dez, so a stamp that followed
  // the locale would not match.
  setenv("LC_ALL", "de_DE.UTF-8", 1);
  setlocale(LC_ALL, "");
  for (int m = 0; m < 12; ++m) {
    tm when{};
    // tm_year counts from 1900, so 2026 is stored as 126 and stamped as 26.
    when.tm_year = 2026 - 1900;
    when.tm_mon = m;
    when.tm_mday = 15;
    // timegm takes the fields as UTC, where mktime would shift midnight by the local zone.
    std::string stamp = formatunixdate(timegm(&when));
    EXPECT_EQ(stamp, std::string("15 ") + months[m] + " 26 00:00:00");
  }
  setlocale(LC_ALL, "C");
  unsetenv("LC_ALL");
}

TEST(CurrentUnixDate, IsUtcWhateverTz) {
  // Eight hours behind UTC in March: local time would give 06:03:09.
  setenv("TZ", "PST8PDT", 1);
  setenv("FAKE_TIME", "794584989", 1);
  EXPECT_STREQ(currentunixdate(), "07 Mar 95 14:03:09");
  unsetenv("FAKE_TIME");
  std::string stamp = currentunixdate();
  // The real clock's value is unknown, but the width is fixed: 2+1+3+1+2 for the date, a space,
  // and 8 for the time.
  EXPECT_EQ(stamp.size(), 18u);
  unsetenv("TZ");
}

TEST(ReceivedLine, NamesHostAndTime) {
  setenv("FAKE_TIME", "794584989", 1);
  const std::string longhost(300, 'h');
  struct Case {
    std::string host;
    std::string line;
  } cases[] = {
      {"alpha", "Received: by alpha; 07 Mar 95 14:03:09"},
      {"", "Received: by ; 07 Mar 95 14:03:09"},
      {longhost, "Received: by " + longhost.substr(0, 255) + "; 07 Mar 95 14:03:09"},  // cut, never overflows
  };
  for (const Case &c : cases)
    EXPECT_EQ(receivedline(c.host.c_str()), c.line);
  // The stamp handed out before is overwritten by the trace line's.
  setenv("FAKE_TIME", "946684800", 1);
  // Holds the pointer, not a copy: it reads 01 Jan 00 00:00:00 only until receivedline runs, so a
  // caller needing the stamp longer must copy it.
  const char *stamp = currentunixdate();
  setenv("FAKE_TIME", "794584989", 1);
  receivedline("alpha");
  EXPECT_STREQ(stamp, "07 Mar 95 14:03:09");
  unsetenv("FAKE_TIME");
}
