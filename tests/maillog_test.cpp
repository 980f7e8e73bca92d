#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "base64.h"
#include "config.h"
#include "maillog.h"
#include "secret.h"
#include "testutil.h"

// The DSN status a line gives: the reply's own enhanced code where it has
// one of its class, found also where a reason quotes the reply.
TEST(MailLog, DsnStatus) {
  struct Case {
    const char *reply, *status, *dsn;
  } cases[] = {
      {"250 2.1.5 ok", "sent", "2.1.5"},
      {"250 ok", "sent", "2.0.0"},
      {"451 4.3.0 later", "deferred", "4.3.0"},
      {"550-5.1.1 no such\r\n550 5.1.1 user", "bounced", "5.1.1"},
      {"550 4.1.1 of another class", "bounced", "5.0.0"},
      {"554 5.123.456 long parts", "bounced", "5.123.456"},
      {"554 5.1234.5 too long a part", "bounced", "5.0.0"},
      {"127.0.0.1 refused MAIL FROM: 451 4.3.0 later", "deferred", "4.3.0"},
      {"no connection to 127.0.0.1", "deferred", "4.4.1"},
      {"lost the connection waiting for the reply to 250 from x", "deferred", "4.4.1"},
      {"250 2.0.0 ok, but 451 4.3.0 later", "deferred", "4.3.0"},
      {"", "bounced", "5.0.0"},
      {"", "sent", "2.0.0"},
      {"the last try: 451 4.3.0 later", "expired", "4.4.7"},
      {"5501 no code", "bounced", "5.0.0"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(dsnof(c.reply, c.status), c.dsn) << c.reply;
}

// Each field one printable line, whatever the relay or the address holds.
TEST(MailLog, Line) {
  struct Case {
    LogOutcome o;
    long long now;
    const char *line;
  } cases[] = {
      {{"Q1", "joe@alpha", "bob@x", "r[1.2.3.4]:25", 100, "sent", "250 2.0.0 ok: queued as X"}, 160,
       "Q1: to=<bob@x>, from=<joe@alpha>, relay=r[1.2.3.4]:25, delay=60, dsn=2.0.0, status=sent (250 2.0.0 ok: "
       "queued as X)"},
      {{"", "", "joe@alpha", "none", 200, "bounced", ""}, 100,
       "to=<joe@alpha>, from=<>, relay=none, delay=0, dsn=5.0.0, status=bounced"},
      {{"\x1b]0;id", "c\x7f@y", "a\tb@x", "none", 0, "deferred", "451-4.3.0 one\r\n451 4.3.0 two\r\n"}, 5,
       "?]0;id: to=<a\tb@x>, from=<c?@y>, relay=none, delay=0, dsn=4.3.0, status=deferred (451-4.3.0 one 451 4.3.0 "
       "two)"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(outcomeline(c.o, c.now), c.line);
  LogOutcome big{"", "", "x", "none", 0, "bounced", "550 " + std::string(5000, 'z')};
  EXPECT_LT(outcomeline(big, 0).size(), 700u);
}

// A relay that has the secret may quote it back, as it is or in the
// base64 an AUTH exchange carried: no line holds any of them.
TEST(MailLog, NoSecretAThingQuotes) {
  TempDir dir;
  Account a;
  a.logfile = dir.path + "/log";
  a.syslog = "off";
  const std::string secret = "m4rker-S3cret-9f2c";
  const std::string quoted[] = {
      secret,
      base64(secret),                                 // LOGIN's
      base64(std::string("\0joe\0", 5) + secret),     // PLAIN's
      base64("user=joe\1auth=Bearer " + secret),      // XOAUTH2's
      "x" + secret + secret + "y",
  };
  for (const std::string &q : quoted) {
    openmaillog("send", &a, false);
    logsecret(Secret(secret));
    logoutcome({"", "joe@alpha", "bob@x", "none", 0, "sent", "250 ok " + q + " queued"});
    std::string line = slurp(a.logfile);
    unlink(a.logfile.c_str());
    EXPECT_NE(line.find("status=sent (250 ok "), std::string::npos) << line;
    EXPECT_EQ(line.find(secret), std::string::npos) << line;
    for (size_t pad = 0; pad < 3; ++pad) {
      std::string e = base64(std::string(pad, 'x') + secret);
      EXPECT_EQ(line.find(e.substr(pad == 0 ? 0 : 4, e.size() - (pad == 0 ? 4 : 8))), std::string::npos) << line;
    }
  }
  openmaillog("send", nullptr, false);
}
