#include "commands.h"

#include <gtest/gtest.h>

#include <string>

// The envelope's commands in each form: the plain run's space after the
// colon, none with a configuration file or when strict, an address cut at
// 255 bytes, the line cut at its buffer's end; BDAT with and without LAST.
TEST(Commands, EachFormAsItGoes) {
  Envelope plain, extended, strict;
  extended.extended = true;
  strict.strict = true;
  const std::string longest(255, 'a'), longer(300, 'b'), params(" SIZE=" + std::string(900, '9'));
  struct Case {
    std::string got, want;
  } cases[] = {
      {mailcommand(plain, ""), "MAIL FROM: <>"},
      {mailcommand(extended, " SIZE=47 BODY=8BITMIME"), "MAIL FROM:<> SIZE=47 BODY=8BITMIME"},
      {mailcommand(strict, ""), "MAIL FROM:<>"},
      {rcptcommand(plain, "bob@x", ""), "RCPT TO: <bob@x>"},
      {rcptcommand(extended, "bob@x", " NOTIFY=FAILURE"), "RCPT TO:<bob@x> NOTIFY=FAILURE"},
      {rcptcommand(strict, "bob@x", ""), "RCPT TO:<bob@x>"},
      {rcptcommand(extended, longest, ""), "RCPT TO:<" + longest + ">"},
      {rcptcommand(extended, longer, ""), "RCPT TO:<" + longer.substr(0, 255) + ">"},
      {rcptcommand(extended, longest, params), ("RCPT TO:<" + longest + ">" + params).substr(0, kCommandLine - 1)},
      {bdatcommand(0, true), "BDAT 0 LAST"},
      {bdatcommand(1048576, false), "BDAT 1048576"},
      {bdatcommand(47, true), "BDAT 47 LAST"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(c.got, c.want);
}
