#include "reply.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>
#include <string>
#include <vector>

#include "clientlib.h"
#include "testutil.h"

namespace {

using Lines = std::vector<std::string>;

// The one of the four classes that holds, or '-' for none.
char classof(const Reply &r) {
  int held = r.positive() + r.intermediate() + r.transient() + r.permanent();
  if (held != 1)
    return held == 0 ? '-' : '?';
  return r.positive() ? '2' : r.intermediate() ? '3' : r.transient() ? '4' : '5';
}

// The judgement by name that holds, or "".
std::string namedof(const Reply &r) {
  std::string named;
  for (auto [holds, name] : {std::pair{r.closing(), "closing"}, std::pair{r.goahead(), "goahead"},
                             std::pair{r.challenge(), "challenge"}, std::pair{r.toomany(), "toomany"}})
    if (holds)
      named += named.empty() ? name : std::string(" ") + name;
  return named;
}

}  // namespace

// A reply as the link reads it: its code and enhanced code from its first
// line, each line, and what is judged of it. The same text parsed again
// (as a reason quoting it is) is judged alike, and a 421 is the relay
// closing exactly when the link says so too.
TEST(Reply, ReadAndJudged) {
  struct Case {
    std::string sent;
    int code;
    const char *enhanced;
    Lines lines;
    char cls;
    const char *named;
  } cases[] = {
      {"250 ok\r\n", 250, "", {"250 ok"}, '2', ""},
      {"250 2.1.5 ok\r\n", 250, "2.1.5", {"250 2.1.5 ok"}, '2', ""},
      {"250 2.0.0\r\n", 250, "2.0.0", {"250 2.0.0"}, '2', ""},  // nothing after it
      {"354 go ahead\n", 354, "", {"354 go ahead"}, '3', "goahead"},
      {"334 VXNlcm5hbWU6\r\n", 334, "", {"334 VXNlcm5hbWU6"}, '3', "challenge"},
      {"451 4.3.0 later\r\n", 451, "4.3.0", {"451 4.3.0 later"}, '4', ""},
      {"452 4.5.3 too many recipients\r\n", 452, "4.5.3", {"452 4.5.3 too many recipients"}, '4', "toomany"},
      {"550 5.1.1 no such user\r\n", 550, "5.1.1", {"550 5.1.1 no such user"}, '5', ""},
      {"554 5.123.456 long parts\r\n", 554, "5.123.456", {"554 5.123.456 long parts"}, '5', ""},
      // Malformed enhanced codes are none.
      {"554 5.1234.5 a part too long\r\n", 554, "", {"554 5.1234.5 a part too long"}, '5', ""},
      {"554 5.1.1234 the last too long\r\n", 554, "", {"554 5.1.1234 the last too long"}, '5', ""},
      {"554 5.1.2.3 four parts\r\n", 554, "", {"554 5.1.2.3 four parts"}, '5', ""},
      {"554 5..1 an empty part\r\n", 554, "", {"554 5..1 an empty part"}, '5', ""},
      {"554 5.1 two parts\r\n", 554, "", {"554 5.1 two parts"}, '5', ""},
      {"550 4.1.1 of another class\r\n", 550, "", {"550 4.1.1 of another class"}, '5', ""},
      {"550  5.1.1 two blanks before\r\n", 550, "", {"550  5.1.1 two blanks before"}, '5', ""},
      // Several lines: the first line's codes, every line kept.
      {"250-2.0.0 first\r\n250 2.0.0 second\r\n", 250, "2.0.0", {"250-2.0.0 first", "250 2.0.0 second"}, '2', ""},
      {"250-mx.test\r\n250-PIPELINING\r\n250 SIZE 1000\r\n", 250, "", {"250-mx.test", "250-PIPELINING", "250 SIZE 1000"},
       '2', ""},
      {"550-first\r\n550 5.1.1 second\r\n", 550, "", {"550-first", "550 5.1.1 second"}, '5', ""},
      // A 421 in its forms: the three characters decide, as they do when
      // it waits unasked.
      {"421 4.3.2 closing\r\n", 421, "4.3.2", {"421 4.3.2 closing"}, '4', "closing"},
      {"421-going\r\n421 down\r\n", 421, "", {"421-going", "421 down"}, '4', "closing"},
      {"421\r\n", 421, "", {"421"}, '4', "closing"},
      {"4210 a code too long\r\n", 4210, "", {"4210 a code too long"}, '4', "closing"},
      {"42 a code too short\r\n", 42, "", {"42 a code too short"}, '4', ""},
      {" 421 a blank first\r\n", 421, "", {" 421 a blank first"}, '-', ""},
      {"451 4.2.1 not closing\r\n", 451, "4.2.1", {"451 4.2.1 not closing"}, '4', ""},
      // No code at all, or one past the range of int.
      {"hello\r\n", 0, "", {"hello"}, '-', ""},
      {"99999999999999999999 big\r\n", INT_MAX, "", {"99999999999999999999 big"}, '-', ""},
  };
  for (const Case &c : cases) {
    SocketPair pair;
    auto link = std::make_unique<Link>();
    link->sock.reset(pair.ours);
    pair.feed(c.sent);
    Reply r;
    ASSERT_EQ(get_server(*link, &r, 2048), 0) << c.sent;
    Reply again = parsereply(r.text);
    for (const Reply *got : {&r, &again}) {
      EXPECT_EQ(got->code, c.code) << c.sent;
      EXPECT_EQ(got->enhanced, c.enhanced) << c.sent;
      EXPECT_EQ(classof(*got), c.cls) << c.sent;
      EXPECT_EQ(namedof(*got), c.named) << c.sent;
    }
    EXPECT_EQ(r.lines, c.lines) << c.sent;
    EXPECT_EQ(again.lines, Lines{r.text}) << c.sent;
    EXPECT_EQ(link->lost() == SockStream::kClosing, r.closing()) << c.sent;
    link->sock.reset(-1);  // the pair closes its own end
  }
}

// The enhanced code where a longer text quotes a reply: found at its place,
// of the class asked for.
TEST(Reply, EnhancedCodeAtAPlace) {
  struct Case {
    const char *line;
    size_t at;
    char cls;
    size_t length;
  } cases[] = {
      {"refused: 451 4.3.0 later", 13, '4', 5}, {"refused: 451 4.3.0 later", 13, '5', 0},
      {"x 5.1.1", 2, '5', 5},                   {"x 5.1.1", 3, '5', 0},
      {"x 5.1.1", 7, '5', 0},                   {"x 5.1.", 2, '5', 0},
      {"2.999.999 ok", 0, '2', 9},              {"a.1.1 letters", 0, 'a', 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(enhancedcode(c.line, c.at, c.cls), c.length) << c.line << " at " << c.at;
}
