#include "sendmailopts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The options that are set, in one line: what a case expects.
std::string describe(const SendmailOptions &o) {
  std::string out;
  auto add = [&](const std::string &item) { out += (out.empty() ? "" : " ") + item; };
  auto join = [](const std::vector<std::string> &v) {
    std::string s;
    for (const std::string &x : v)
      s += (s.empty() ? "" : "|") + x;
    return s;
  };
  if (o.mode == SendmailMode::kList)
    add("list");
  if (o.mode == SendmailMode::kQueueRun)
    add("queuerun");
  if (o.mode == SendmailMode::kAliases)
    add("aliases");
  if (o.mode == SendmailMode::kRemove)
    add("remove=" + join(o.removeids));
  if (o.due)
    add("due");
  if (!o.queueids.empty())
    add("id~" + join(o.queueids));
  if (!o.queueto.empty())
    add("to~" + join(o.queueto));
  if (!o.queuefrom.empty())
    add("from~" + join(o.queuefrom));
  if (o.sendergiven)
    add("from=" + o.sender);
  if (!o.fullname.empty())
    add("name=" + o.fullname);
  if (o.readrecipients)
    add("t");
  if (o.ignoredots)
    add("i");
  if (o.verbose != 0)
    add("v=" + std::to_string(o.verbose));
  if (!o.notify.empty())
    add("notify=" + o.notify);
  if (!o.ret.empty())
    add("ret=" + o.ret);
  if (!o.envid.empty())
    add("envid=" + o.envid);
  if (!o.body.empty())
    add("body=" + o.body);
  if (!o.account.empty())
    add("account=" + o.account);
  if (!o.configfile.empty())
    add("config=" + o.configfile);
  if (!o.recipients.empty())
    add("to=" + join(o.recipients));
  return out;
}

SendmailStatus parse(const std::vector<std::string> &args, SendmailOptions *o, std::string *message) {
  std::vector<const char *> argv{"sendmail"};
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return parsesendmail(static_cast<int>(argv.size()) - 1, argv.data(), o, message);
}

std::string show(const std::vector<std::string> &args) {
  std::string s;
  for (const std::string &a : args)
    s += " [" + a + "]";
  return s;
}

TEST(ParseSendmail, WhatRealCallersGive) {
  struct Case {
    std::vector<std::string> args;
    std::string options;
  } cases[] = {
      // Debian's cron, mutt, PHP's mail() and Python's smtplib users, git send-email.
      {{"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "root"}, "name=CronDaemon i body=8BITMIME to=root"},
      {{"-f", "joe", "-N", "failure,delay", "-R", "hdrs", "--", "bob"}, "from=joe notify=FAILURE,DELAY ret=HDRS to=bob"},
      {{"-t", "-i"}, "t i"},
      {{"-t", "-oi"}, "t i"},
      {{"-t", "-i", "-fwww@example.org"}, "from=www@example.org t i"},
      {{"-i", "bob", "carol"}, "i to=bob|carol"},
      {{"-F", "Joe Bloggs", "bob"}, "name=Joe Bloggs to=bob"},
      // An attached value is the option's: bob is a recipient.
      {{"-fjoe@x", "bob", "carol"}, "from=joe@x to=bob|carol"},
      {{"-f", "joe@x", "bob"}, "from=joe@x to=bob"},
      {{"-rjoe@x", "bob"}, "from=joe@x to=bob"},
      {{"-f", "", "bob"}, "from= to=bob"},  // the null sender
      {{"-f", "a", "-r", "b", "bob"}, "from=b to=bob"},
      {{"-C", "~/.sendrc", "bob"}, "config=~/.sendrc to=bob"},
      {{"-C~/.sendrc", "bob"}, "config=~/.sendrc to=bob"},
      {{"-a", "work", "bob"}, "account=work to=bob"},
      {{"-awork", "bob"}, "account=work to=bob"},
      {{"--account=work", "bob"}, "account=work to=bob"},
      {{"--account", "work", "bob"}, "account=work to=bob"},
      {{"-q"}, "queuerun"},
      {{"-q30m"}, "queuerun"},
      {{"-q1h"}, "queuerun"},
      // The due form that the timers use, and Sendmail's selections: of a
      // kind, any one; of kinds, all.
      {{"-q", "--due"}, "queuerun due"},
      {{"-q30m", "--due"}, "queuerun due"},
      {{"-qI1.2.ab"}, "queuerun id~1.2.ab"},
      {{"-qRbob@", "-qRcarol", "-qSjoe"}, "queuerun to~bob@|carol from~joe"},
      {{"-v", "-qS@example.org"}, "queuerun from~@example.org v=1"},
      {{"-qI=x y"}, "queuerun id~=x y"},
      // Exim's removal, by the ids mailq shows.
      {{"-Mrm", "1.2.ab", "3.4.cd"}, "remove=1.2.ab|3.4.cd"},
      {{"-v", "-Mrm", "--", "1.2.ab"}, "remove=1.2.ab v=1"},
      {{"-bp"}, "list"},
      {{"-bi"}, "aliases"},
      {{"-b", "p"}, "list"},
      {{"-bm", "bob"}, "to=bob"},
      {{"-bp", "-bm", "bob"}, "to=bob"},  // the last mode counts
      // Flags grouped as getopt groups them, a value ending the group.
      {{"-ti"}, "t i"},
      {{"-tifjoe", "bob"}, "from=joe t i to=bob"},
      {{"-tif", "joe", "bob"}, "from=joe t i to=bob"},
      {{"-vv", "-v", "bob"}, "v=3 to=bob"},
      {{"-vq"}, "queuerun v=1"},
      {{"-o", "i", "bob"}, "i to=bob"},
      // After --, and only there, a recipient may begin with '-'.
      {{"--", "-bob", "carol"}, "to=-bob|carol"},
      {{"--"}, ""},
      {{}, ""},
      // DSN values in any case, kept in the form the relay is given.
      {{"-N", "never", "bob"}, "notify=NEVER to=bob"},
      {{"-N", "Success, DELAY", "bob"}, "notify=SUCCESS,DELAY to=bob"},
      {{"-Rfull", "bob"}, "ret=FULL to=bob"},
      {{"-R", "headers", "bob"}, "ret=HDRS to=bob"},  // msmtp's word
      {{"-B", "7bit", "bob"}, "body=7BIT to=bob"},
      {{"-V", "id+1=2 x", "bob"}, "envid=id+1=2 x to=bob"},
      {{"-V", std::string(100, 'e'), "bob"}, "envid=" + std::string(100, 'e') + " to=bob"},
      // Accepted and ignored.
      {{"-oem", "-odi", "-o", "em", "-O", "DeliveryMode=b", "-L", "cron", "-h", "30", "-h5", "-G", "-U", "-n", "-m",
        "-X", "/tmp/log", "-Am", "bob"},
       "to=bob"},
  };
  for (const Case &c : cases) {
    SendmailOptions o;
    std::string message = "untouched";
    EXPECT_EQ(parse(c.args, &o, &message), SendmailStatus::kOk) << show(c.args) << ": " << message;
    EXPECT_EQ(describe(o), c.options) << show(c.args);
    EXPECT_EQ(message, "untouched") << show(c.args);
  }
}

TEST(ParseSendmail, RefusedWithTheOptionNamed) {
  const SendmailStatus kUsage = SendmailStatus::kUsage, kUnsupported = SendmailStatus::kUnsupported;
  struct Case {
    std::vector<std::string> args;
    SendmailStatus status;
    std::string message;
  } cases[] = {
      {{"-bs"}, kUnsupported, "Mode -bs (SMTP on standard input and output) is not supported."},
      {{"-bd"}, kUnsupported, "Mode -bd (running as a daemon) is not supported."},
      {{"-bv", "bob"}, kUnsupported, "Mode -bv (verifying addresses) is not supported."},
      {{"-bt"}, kUnsupported, "Mode -bt (testing address rewriting) is not supported."},
      {{"-bz"}, kUnsupported, "Mode -bz (another mode of sendmail's) is not supported."},
      {{"-I"}, kUnsupported, "Mode -I (initializing the alias database) is not supported."},
      {{"-ti", "-I"}, kUnsupported, "Mode -I (initializing the alias database) is not supported."},
      {{"-qfoo"}, kUnsupported, "Queue run -qfoo is not supported (only -q, -qINTERVAL, -qI, -qR and -qS)."},
      {{"-q!Rbob"}, kUnsupported, "Queue run -q!Rbob is not supported (only -q, -qINTERVAL, -qI, -qR and -qS)."},
      {{"-qR"}, kUsage, "Option -qR needs a substring, attached."},
      {{"-qI", "1.2.ab"}, kUsage, "Option -qI needs a substring, attached."},
      {{"--due"}, kUsage, "Option --due goes only with -q."},
      {{"--due", "bob"}, kUsage, "Option --due goes only with -q."},
      {{"-bp", "--due"}, kUsage, "Option --due goes only with -q."},
      {{"-Mrm"}, kUsage, "-Mrm needs the ids of the messages to remove."},
      {{"-Mvh", "1.2.ab"}, kUsage, "Option -M goes only as -Mrm ID..."},
      {{"-Mrm", "-t", "1.2.ab"}, kUsage, "Option -t goes only with delivering a message, not with -Mrm."},
      {{"-Mrm", "1.2.ab", "-f"}, kUsage, "Option -f after the recipients: options go first (and -- before a recipient that begins with '-')."},
      {{"-bmx"}, kUsage, "Unknown mode -bmx."},
      {{"-x"}, kUsage, "Unknown option -x."},
      {{"-tx"}, kUsage, "Unknown option -x."},
      {{"-d0.1", "bob"}, kUsage, "Unknown option -d."},
      {{"--help"}, kUsage, "Unknown option --help."},
      {{"--file=~/.sendrc"}, kUsage, "Unknown option --file."},
      {{"-"}, kUsage, "Argument '-' is neither an option nor a recipient."},
      {{"-f"}, kUsage, "Option -f needs a value."},
      {{"-ti", "-f"}, kUsage, "Option -f needs a value."},
      // An empty $SENDER in a shell line: not a sender "-i".
      {{"-f", "-i", "bob"}, kUsage, "Option -f needs a value (the next argument -i is an option)."},
      {{"-N"}, kUsage, "Option -N needs a value."},
      {{"--account"}, kUsage, "Option --account needs an account name."},
      {{"--account=", "bob"}, kUsage, "Option --account needs an account name."},
      {{"-a", "", "bob"}, kUsage, "Option -a needs an account name."},
      {{"-C", "", "bob"}, kUsage, "Option -C needs a path."},
      {{"-N", "bogus", "bob"}, kUsage, "Option -N: invalid value 'bogus' (never, or some of success, failure, delay)."},
      {{"-N", "never,failure"}, kUsage, "Option -N: invalid value 'never,failure' (never, or some of success, failure, delay)."},
      {{"-N", "failure,never"}, kUsage, "Option -N: invalid value 'failure,never' (never, or some of success, failure, delay)."},
      {{"-N", "failure,failure"}, kUsage, "Option -N: invalid value 'failure,failure' (never, or some of success, failure, delay)."},
      {{"-N", "failure,"}, kUsage, "Option -N: invalid value 'failure,' (never, or some of success, failure, delay)."},
      {{"-N", ""}, kUsage, "Option -N: invalid value '' (never, or some of success, failure, delay)."},
      {{"-R", "some"}, kUsage, "Option -R: invalid value 'some' (full or hdrs)."},
      {{"-B", "9BIT", "bob"}, kUsage, "Option -B: invalid body type '9BIT' (7BIT or 8BITMIME)."},
      {{"-V", std::string(101, 'e')}, kUsage, "Option -V: the envelope id must be 1 to 100 characters."},
      {{"-V", ""}, kUsage, "Option -V: the envelope id must be 1 to 100 characters."},
      {{"-V", "a\tb"}, kUsage, "Option -V: the envelope id must be printable ASCII."},
      {{"-V", "caf\xc3\xa9"}, kUsage, "Option -V: the envelope id must be printable ASCII."},
      {{"-F", "Joe\r\nBcc: eve@x", "bob"}, kUsage, "Option -F: the name contains a line break."},
      {{"-F\x1b[2J", "bob"}, kUsage, "Option -F: the name contains a control character."},
      // Options go first: one after a recipient is no address.
      {{"bob", "-f", "joe"}, kUsage, "Option -f after the recipients: options go first (and -- before a recipient that begins with '-')."},
      {{"-i", "bob", "--", "carol"}, kUsage, "Option -- after the recipients: options go first (and -- before a recipient that begins with '-')."},
      {{"bob", ""}, kUsage, "Recipient 2 is empty."},
      {{"--", ""}, kUsage, "Recipient 1 is empty."},
      // The other modes take no recipients and no -t.
      {{"-bp", "bob"}, kUsage, "-bp takes no recipients."},
      {{"-q30m", "bob"}, kUsage, "-q30m takes no recipients."},
      {{"-q", "-t"}, kUsage, "Option -t goes only with delivering a message, not with -q."},
      // What is quoted from the command line is made printable.
      {{"-N", "a\nb"}, kUsage, "Option -N: invalid value 'a?b' (never, or some of success, failure, delay)."},
      {{"--x\x07"}, kUsage, "Unknown option --x?."},
      {{"-q1\x1bh", "bob"}, kUsage, "-q1?h takes no recipients."},
      {{"-\t"}, kUsage, "Unknown option -?."},
  };
  for (const Case &c : cases) {
    SendmailOptions o;
    std::string message;
    EXPECT_EQ(parse(c.args, &o, &message), c.status) << show(c.args);
    EXPECT_EQ(message, c.message) << show(c.args);
  }
}

TEST(DisplayFrom, AtomsQuotedStringOrEncodedWords) {
  std::string thirtyacute;
  for (int i = 0; i < 30; ++i)
    thirtyacute += "\xc3\xa9";
  struct Case {
    std::string name;
    std::string address;
    std::string field;
  } cases[] = {
      {"Joe Bloggs", "joe@example.org", "Joe Bloggs <joe@example.org>"},
      {"CronDaemon", "root", "CronDaemon <root>"},
      {"O'Brien-Smith", "o@x", "O'Brien-Smith <o@x>"},  // ' and - are atext
      {"  Joe  Bloggs  ", "joe@x", "Joe  Bloggs <joe@x>"},
      {"", "joe@x", "joe@x"},
      {"   ", "joe@x", "joe@x"},
      // Specials: a quoted-string, with its two escapes.
      {"J. Bloggs", "j@x", "\"J. Bloggs\" <j@x>"},
      {"Bloggs, Joe", "j@x", "\"Bloggs, Joe\" <j@x>"},
      {"Joe <boss@x>", "j@x", "\"Joe <boss@x>\" <j@x>"},
      {"Joe \"the\" B\\", "j@x", "\"Joe \\\"the\\\" B\\\\\" <j@x>"},
      // Looks like an encoded-word: quoted, so no reader decodes it.
      {"=?UTF-8?B?Qm9zcw==?=", "j@x", "\"=?UTF-8?B?Qm9zcw==?=\" <j@x>"},
      // Past ASCII: UTF-8 encoded-words, each at most 75 characters and
      // whole characters each.
      {"Jos\xc3\xa9", "j@x", "=?UTF-8?B?Sm9zw6k=?= <j@x>"},
      {" J\xc3\xb6rg M\xc3\xbcller ", "j@x", "=?UTF-8?B?SsO2cmcgTcO8bGxlcg==?= <j@x>"},
      {thirtyacute, "j@x",
       "=?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6nDqcOpw6k=?= =?UTF-8?B?w6nDqcOpw6nDqcOpw6nDqQ==?= <j@x>"},
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x81"
       "\xe3\x81\xa8\xe3\x81\xa6\xe3\x82\x82\xe9\x95\xb7\xe3\x81\x84\xe5\x90\x8d\xe5\x89\x8d\xe3\x81\xab\xe3\x81\xaa"
       "\xe3\x82\x8a\xe3\x81\xbe\xe3\x81\x99\xe3\x80\x82\xe3\x81\x9d\xe3\x81\x86\xe3\x81\xa7\xe3\x81\x99\xe3\x80\x82",
       "j@x",
       "=?UTF-8?B?5pel5pys6Kqe44Gu5ZCN5YmN44Gn44GZ44CB44Go44Gm44KC6ZW344GE5ZCN?= "
       "=?UTF-8?B?5YmN44Gr44Gq44KK44G+44GZ44CC44Gd44GG44Gn44GZ44CC?= <j@x>"},
      // Refused: nothing a header could be split or forged with.
      {"Joe\r\nBcc: eve@x", "j@x", ""},
      {"Joe\nBloggs", "j@x", ""},
      {"Joe\tBloggs", "j@x", ""},
      {std::string("Joe\0B", 5), "j@x", ""},
      {"Joe\x7f", "j@x", ""},
      {"Joe\xc2\x85", "j@x", ""},  // NEL, a C1 control
      {"Jos\xe9", "j@x", ""},      // Latin-1, not UTF-8
      {"\xc0\xaf", "j@x", ""},     // an overlong '/'
      {"\xed\xa0\x80", "j@x", ""}, // a surrogate
      {"\xf4\x90\x80\x80", "j@x", ""},  // past U+10FFFF
      {"Jos\xc3", "j@x", ""},      // cut short
      {std::string(256, 'a'), "j@x", ""},
      {"Joe", "", ""},
      {"Joe", "j@x\r\nBcc: eve@x", ""},
  };
  for (const Case &c : cases)
    EXPECT_EQ(displayfrom(c.name, c.address), c.field) << c.name;
  EXPECT_EQ(displayfrom(std::string(255, 'a'), "j@x"), std::string(255, 'a') + " <j@x>");
}

TEST(DisplayNameFault, SaysWhy) {
  struct Case {
    std::string name;
    const char *fault;
  } cases[] = {
      {"Joe Bloggs", nullptr},
      {"J\xc3\xb6rg \xf0\x9f\x93\xa7", nullptr},
      {"", nullptr},
      {"a\rb", "contains a line break"},
      {"a\x01\nb", "contains a line break"},
      {"a\x01" "b", "contains a control character"},
      {"\xc2\x9f", "contains a control character"},
      {"\xc2\xa0", nullptr},  // NO-BREAK SPACE, the first past C1
      {"\xff", "is not valid UTF-8"},
      {std::string(256, 'a'), "is too long"},
  };
  for (const Case &c : cases) {
    const char *fault = displaynamefault(c.name);
    EXPECT_EQ(fault == nullptr ? "" : std::string(fault), c.fault == nullptr ? "" : c.fault) << c.name;
  }
}

TEST(Xtext, PlusAndEqualsAndAllOutsideBangToTildeBecomeHex) {
  struct Case {
    std::string text;
    std::string xtext;
  } cases[] = {
      {"", ""},
      {"abc-123", "abc-123"},
      {"!~", "!~"},
      {"a+b=c", "a+2Bb+3Dc"},
      {"a b", "a+20b"},
      {"+", "+2B"},
      {std::string("\0\x01\x1f\x7f", 4), "+00+01+1F+7F"},
      {"\xc3\xa9\xff", "+C3+A9+FF"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(xtext(c.text), c.xtext) << c.text;
}

}  // namespace
