#include "config.h"
#include "account.h"
#include "keywords.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <pwd.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

// One line per account with its fields that are set, "*" marking the
// default account, then its unsupported lines indented.
std::string describe(const Config &c) {
  std::string out;
  for (size_t i = 0; i < c.accounts.size(); ++i) {
    const Account &a = c.accounts[i];
    out += a.name + ":" + std::to_string(a.line);
    if (static_cast<int>(i) == c.defaultaccount)
      out += "*";
    if (!a.host.empty())
      out += " host=" + a.host;
    if (a.port != 0)
      out += " port=" + std::to_string(a.port);
    if (!a.domain.empty())
      out += " domain=" + a.domain;
    if (!a.from.empty())
      out += " from=" + a.from;
    if (!a.fromunknown.empty())
      out += " from-unknown";
    if (a.timeout != -1)
      out += " timeout=" + std::to_string(a.timeout);
    if (a.tls)
      out += " tls";
    if (!a.tls_starttls)
      out += " implicit";
    if (!a.tls_trust_file.empty())
      out += " trust=" + a.tls_trust_file;
    if (!a.tls_fingerprint.empty())
      out += " fingerprint=" + std::to_string(a.tls_fingerprint.size()) + "B:" +
             std::to_string(static_cast<unsigned char>(a.tls_fingerprint[0]));
    if (!a.tls_certcheck)
      out += " nocertcheck";
    if (!a.tls_cert_file.empty())
      out += " cert=" + a.tls_cert_file;
    if (!a.tls_key_file.empty())
      out += " key=" + a.tls_key_file;
    if (!a.tls_host_override.empty())
      out += " override=" + a.tls_host_override;
    if (a.tls_min_version != 12)
      out += " min=" + std::to_string(a.tls_min_version);
    if (!a.auth.empty())
      out += " auth=" + a.auth;
    if (!a.user.empty())
      out += " user=" + a.user;
    if (a.password != nullptr && !a.password->text().empty())
      out += " password";
    if (!a.passwordeval.empty())
      out += " eval=" + a.passwordeval;
    if (a.set_from_header != 1)
      out += " from_header=" + std::to_string(a.set_from_header);
    if (!a.set_date_header)
      out += " nodate";
    if (!a.set_msgid_header)
      out += " nomsgid";
    if (!a.remove_bcc_headers)
      out += " keepbcc";
    if (!a.dsn_notify.empty())
      out += " notify=" + a.dsn_notify;
    if (!a.dsn_return.empty())
      out += " ret=" + a.dsn_return;
    if (!a.aliases.empty())
      out += " aliases=" + a.aliases;
    out += "\n";
    for (const std::string &u : a.unusable)
      out += "  " + u + "\n";
  }
  return out;
}

// What %U, %H, %C and %M stand for in these tests.
Names testnames() {
  Names n;
  n.user.text = "joe";
  n.host.text = "alpha";
  n.canonical.text = "alpha.example.org";
  n.mailname.text = "example.org";
  return n;
}

// The description, or "error: " and the message.
std::string parse(const std::string &text, Config *c = nullptr, const Names &names = testnames()) {
  Config local;
  if (c == nullptr)
    c = &local;
  std::string error;
  if (parseconfig("t.conf", text, names, c, &error) != 0)
    return "error: " + error;
  EXPECT_EQ(c->path, "t.conf");
  return describe(*c);
}

void writefile(const std::string &path, const std::string &text, mode_t mode) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fd);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

}  // namespace

TEST(Config, Parse) {
  struct Case {
    std::string text, expected;
  } cases[] = {
      {"", ""},
      {"# only a comment\n\n   \n\t# indented comment\n", ""},
      // No account line: one account named default.
      {"host mail.example.org\nport 587\n", "default:0* host=mail.example.org port=587\n"},
      {"  host\t \tx  \t\n", "default:0* host=x\n"},
      {"host h\r\nport 25\r\n", "default:0* host=h port=25\n"},
      {"host h\r", "default:0* host=h\n"},
      {"host h", "default:0* host=h\n"},
      {"timeout off\n", "default:0* timeout=0\n"},
      {"timeout 30\nport 65535\n", "default:0* port=65535 timeout=30\n"},
      {"port 1\ntimeout 86400\n", "default:0* port=1 timeout=86400\n"},
      {"port 00025\n", "default:0* port=25\n"},
      {"host a\nhost b\n", "default:0* host=b\n"},
      // Settings before the first account are defaults; later defaults
      // add to them and reach only the accounts after them; own lines win.
      {"port 2525\naccount a\n", "a:2 port=2525\n"},
      {"defaults\nport 587\naccount a\nhost h\ndefaults\ndomain d\naccount b\nhost g\nport 25\n",
       "a:3 host=h port=587\nb:7 host=g port=25 domain=d\n"},
      // Parents in order, later wins, own lines win over both.
      {"account a\nhost ha\nport 1\naccount b\nhost hb\ndomain db\n"
       "account c : a, b\nfrom me@x\naccount d : b,a\nhost own\n",
       "a:1 host=ha port=1\nb:4 host=hb domain=db\n"
       "c:7 host=hb port=1 domain=db from=me@x\nd:9 host=own port=1 domain=db\n"},
      // The defaults come first, a parent's values over them.
      {"defaults\nport 1\ndomain d\naccount a\nport 2\naccount b : a\nport 3\naccount c : a\n",
       "a:4 port=2 domain=d\nb:6 port=3 domain=d\nc:8 port=2 domain=d\n"},
      {"defaults\ntimeout 5\naccount a\nhost h\ndefaults\ntimeout 9\naccount b : a\naccount c\n",
       "a:3 host=h timeout=5\nb:7 host=h timeout=5\nc:8 timeout=9\n"},
      // "" clears an inherited value, and that is inherited too.
      {"defaults\nfrom x@y\naccount a\nfrom \"\"\naccount b : a\naccount c\n",
       "a:3\nb:5\nc:6 from=x@y\n"},
      {"account a\nhost h\naccount default : a\nfrom f@x\n", "a:1 host=h\ndefault:3* host=h from=f@x\n"},
      {"account default\nhost d\naccount other\n", "default:1* host=d\nother:3\n"},
      {"account \"quoted name\"\naccount b : quoted name\n", "quoted name:1\nb:2\n"},
      // Quoting.
      {"from \"a \\\"b\\\" \\\\ c\"\n", "default:0* from=a \"b\" \\ c\n"},
      {"host \"x y\"  \t\n", "default:0* host=x y\n"},
      {"domain \"a\\q\"\n", "default:0* domain=a\\q\n"},
      {"domain \"\"\n", "default:0*\n"},
      {"from a\"b\"\n", "default:0* from=a\"b\"\n"},
      // Errors, each at its line; the first one ends the parse.
      {"\n\nhost\n", "error: t.conf:3: 'host' needs an argument"},
      {"host \"\"\n", "error: t.conf:1: 'host' needs an argument"},
      {"port\n", "error: t.conf:1: 'port' needs an argument"},
      {"from\n", "error: t.conf:1: 'from' needs an argument"},
      {"protocol\n", "error: t.conf:1: 'protocol' needs an argument"},
      {"host " + std::string(256, 'h') + "\n", "error: t.conf:1: 'host' is longer than 255 characters"},
      {"domain " + std::string(256, 'd') + "\n", "error: t.conf:1: 'domain' is longer than 255 characters"},
      {"from " + std::string(256, 'f') + "\n", "error: t.conf:1: 'from' is longer than 255 characters"},
      {"host " + std::string(255, 'h') + "\nport x\n", "error: t.conf:2: invalid port 'x' (1 to 65535)"},
      {"from a\rb\n", "error: t.conf:1: 'from' contains a control character"},
      {"host a\rb\n", "error: t.conf:1: 'host' contains a control character"},
      {"domain \"a\tb\"\n", "error: t.conf:1: 'domain' contains a control character"},
      {"port 0\n", "error: t.conf:1: invalid port '0' (1 to 65535)"},
      {"port 65536\n", "error: t.conf:1: invalid port '65536' (1 to 65535)"},
      {"port 18446744073709551641\n", "error: t.conf:1: invalid port '18446744073709551641' (1 to 65535)"},
      {"port -1\n", "error: t.conf:1: invalid port '-1' (1 to 65535)"},
      {"port +25\n", "error: t.conf:1: invalid port '+25' (1 to 65535)"},
      {"port 25x\n", "error: t.conf:1: invalid port '25x' (1 to 65535)"},
      {"port 2 5\n", "error: t.conf:1: invalid port '2 5' (1 to 65535)"},
      {"timeout 0\n", "error: t.conf:1: invalid timeout '0' (1 to 86400 seconds, or off)"},
      {"timeout 86401\n", "error: t.conf:1: invalid timeout '86401' (1 to 86400 seconds, or off)"},
      {"timeout 99999999999999999999999\n",
       "error: t.conf:1: invalid timeout '99999999999999999999999' (1 to 86400 seconds, or off)"},
      {"timeout OFF\n", "error: t.conf:1: invalid timeout 'OFF' (1 to 86400 seconds, or off)"},
      {"port 0\nhost\n", "error: t.conf:1: invalid port '0' (1 to 65535)"},
      // Checked in every account and in defaults that nothing uses.
      {"account a\naccount b\nport 0\n", "error: t.conf:3: invalid port '0' (1 to 65535)"},
      {"account a\ndefaults\ntimeout x\n",
       "error: t.conf:3: invalid timeout 'x' (1 to 86400 seconds, or off)"},
      {"host \"unterminated\n", "error: t.conf:1: unterminated quote"},
      {"host \"a\\\"\n", "error: t.conf:1: unterminated quote"},
      {"host \"a\" b\n", "error: t.conf:1: text after the closing quote"},
      {std::string("host a\nport\0 25\n", 15), "error: t.conf:2: NUL byte"},
      {std::string("# \0\n", 4), "error: t.conf:1: NUL byte"},
      {"hots x\n", "error: t.conf:1: unknown keyword 'hots'; did you mean 'host'?"},
      {"Port 25\n", "error: t.conf:1: unknown keyword 'Port'; did you mean 'port'?"},
      {"proxyhost x\n", "error: t.conf:1: unknown keyword 'proxyhost'; did you mean 'proxy_host'?"},
      {"acount a\n", "error: t.conf:1: unknown keyword 'acount'; did you mean 'account'?"},
      {"default\n", "error: t.conf:1: unknown keyword 'default'; did you mean 'defaults'?"},
      {"syslg\n", "error: t.conf:1: unknown keyword 'syslg'; did you mean 'syslog'?"},
      {"syslog LOG_DAEMON\n",
       "error: t.conf:1: invalid syslog 'LOG_DAEMON' (on, off, LOG_USER, LOG_MAIL or LOG_LOCAL0 to LOG_LOCAL7)"},
      {"syslog log_mail\n",
       "error: t.conf:1: invalid syslog 'log_mail' (on, off, LOG_USER, LOG_MAIL or LOG_LOCAL0 to LOG_LOCAL7)"},
      {"logfile_time_format %b\x01\n", "error: t.conf:1: 'logfile_time_format' contains a control character"},
      {"auth maybe\n",
       "error: t.conf:1: invalid auth 'maybe' (off, on, scram-sha-256, plain, login, xoauth2 or oauthbearer)"},
      {"dsn_notify failure,,delay\n",
       "error: t.conf:1: invalid dsn_notify 'failure,,delay' (off, never, or failure, delay, success)"},
      {"dsn_notify never,failure\n",
       "error: t.conf:1: invalid dsn_notify 'never,failure' (off, never, or failure, delay, success)"},
      {"dsn_return all\n", "error: t.conf:1: invalid dsn_return 'all' (off, headers or full)"},
      {"po 25\n", "error: t.conf:1: unknown keyword 'po'"},  // too short for a hint
      {"\"host\" x\n", "error: t.conf:1: unknown keyword '...'; did you mean 'host'?"},
      {"h\x01st x\n", "error: t.conf:1: unknown keyword 'h...'; did you mean 'host'?"},
      // A mistyped password line never shows its secret.
      {"password=hunter2\n", "error: t.conf:1: unknown keyword 'password...'"},
      // Nor one run into its keyword: only the keyword's name is quoted.
      {"passwordhunter2Zq9\n", "error: t.conf:1: unknown keyword 'password...'"},
      {"PASSWORDhunter2Zq9 x\n", "error: t.conf:1: unknown keyword 'PASSWORD...'"},
      {"passwordevalecho_hunter2\n", "error: t.conf:1: unknown keyword 'passwordeval...'"},
      {"passwordevl x\n", "error: t.conf:1: unknown keyword 'password...'; did you mean 'passwordeval'?"},
      {"Password x\n", "error: t.conf:1: unknown keyword 'Password'; did you mean 'password'?"},
      {std::string(100, 'k') + " x\n", "error: t.conf:1: unknown keyword '" + std::string(64, 'k') + "...'"},
      {"defaults now\n", "error: t.conf:1: 'defaults' takes no argument"},
      {"account\n", "error: t.conf:1: 'account' needs a name"},
      {"account : a\n", "error: t.conf:1: 'account' needs a name"},
      {"account a :\n", "error: t.conf:1: missing account name"},
      {"account a\naccount b : a,,a\n", "error: t.conf:2: missing account name"},
      {"account a\nhost h\naccount b\naccount a\n", "error: t.conf:4: account a is already defined on line 1"},
      {"account default\naccount default : x\n", "error: t.conf:2: account default is already defined on line 1"},
      {"account a : b\naccount b\n", "error: t.conf:1: unknown account b"},
      {"account a\naccount b : a, c\n", "error: t.conf:2: unknown account c"},
      {"account a : a\n", "error: t.conf:1: account a inherits from itself"},
      {"account A\naccount b : a\n", "error: t.conf:2: unknown account a"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(Config, TlsSettings) {
  setenv("HOME", "/home/joe", 1);
  struct Case {
    std::string text;
    std::string expected;
  } cases[] = {
      {"tls\n", "default:0* tls\n"},  // on by itself
      {"tls on\ntls_starttls off\n", "default:0* tls implicit\n"},
      {"tls on\ntls off\n", "default:0*\n"},
      {"tls_trust_file ~/ca.pem\ntls_cert_file \"~/my cert.pem\"\ntls_key_file /k\n",
       "default:0* trust=/home/joe/ca.pem cert=/home/joe/my cert.pem key=/k\n"},
      {"tls_fingerprint " + std::string(64, 'a') + "\n", "default:0* fingerprint=32B:170\n"},
      {"tls_fingerprint " + std::string(66, 'a') + "\n",
       "error: t.conf:1: invalid tls_fingerprint (a SHA-256 fingerprint: 32 hexadecimal pairs, with or without "
       "colons)"},
      {"tls_certcheck off\ntls_host_override mail.example\ntls_min_version 1.3\n",
       "default:0* nocertcheck override=mail.example min=13\n"},
      // SHA-1's length is not enough, nor are other words.
      {"tls_fingerprint " + std::string(40, 'a') + "\n",
       "error: t.conf:1: invalid tls_fingerprint (a SHA-256 fingerprint: 32 hexadecimal pairs, with or without "
       "colons)"},
      {"tls maybe\n", "error: t.conf:1: invalid value 'maybe' (on or off)"},
      {"tls_min_version 1.1\n", "error: t.conf:1: invalid tls_min_version '1.1' (1.2 or 1.3)"},
      {"tls_trust_file\n", "error: t.conf:1: 'tls_trust_file' needs an argument"},
      // system: the system's CAs, as without the keyword, over an inherited
      // file; a file of that name needs a path.
      {"tls_trust_file system\n", "default:0*\n"},
      {"tls_trust_file \"system\"\n", "default:0*\n"},
      {"defaults\ntls_trust_file /ca.pem\naccount a\ntls_trust_file system\naccount b\naccount c : a\n",
       "a:3\nb:5 trust=/ca.pem\nc:6\n"},
      {"tls_trust_file ./system\ntls_cert_file system\n", "default:0* trust=./system cert=system\n"},
      {"tls_trust_file System\n", "default:0* trust=System\n"},
      {"defaults\ntls on\naccount a\ntls_starttls off\naccount b : a\ntls off\n",
       "a:3 tls implicit\nb:5 implicit\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
  // Colons between the pairs, any case.
  std::string pairs;
  for (int i = 0; i < 32; ++i)
    pairs += std::string(i ? ":" : "") + (i % 2 ? "Fe" : "0a");
  EXPECT_EQ(parse("tls_fingerprint " + pairs + "\n"), "default:0* fingerprint=32B:10\n");
}

TEST(Config, AuthAndDsn) {
  struct Case {
    std::string text;
    std::string expected;
    bool holdspassword;
  } cases[] = {
      {"auth\nuser joe\npassword \"a b\\\"c\"\n", "default:0* auth=on user=joe password\n", true},
      {"auth SCRAM-SHA-256\npasswordeval \"pass show mail\"\n",
       "default:0* auth=scram-sha-256 eval=pass show mail\n", false},
      {"auth on\nauth off\n", "default:0*\n", false},
      {"account a\npassword x\naccount default\nhost h\n", "a:1 password\ndefault:3* host=h\n", true},
      {"dsn_notify failure, delay\ndsn_return headers\n", "default:0* notify=FAILURE,DELAY ret=HDRS\n", false},
      {"dsn_notify never\ndsn_return full\ndsn_notify off\n", "default:0* ret=FULL\n", false},
      {"set_from_header on\nset_date_header off\nset_msgid_header off\nremove_bcc_headers off\n",
       "default:0* from_header=2 nodate nomsgid keepbcc\n", false},
      {"set_from_header off\nset_date_header auto\nremove_bcc_headers\n", "default:0* from_header=0\n", false},
      {"set_date_header on\n", "error: t.conf:1: invalid value 'on' (auto or off)", false},
  };
  for (const Case &c : cases) {
    Config config;
    EXPECT_EQ(parse(c.text, &config), c.expected) << c.text;
    EXPECT_EQ(config.holdspassword, c.holdspassword) << c.text;
  }
}

// %U, %H, %C and %M in from, and all but %U in domain, as the common
// submitter has them; each value checked as written and once they are in.
TEST(Config, Names) {
  const Names n = testnames();
  Names missing = n;
  missing.mailname = {"", "/etc/mailname: No such file or directory"};
  Names nouser = n;
  nouser.user = {"", "no login name for uid 1234"};
  Names tab = n;
  tab.host.text = "al\tpha";
  Names longname = n;
  longname.mailname.text = std::string(252, 'm');  // joe@ and these: 256
  Names percent = n;
  percent.mailname.text = "%U";
  const unsigned U = kNameUser, H = kNameHost, C = kNameCanonical, M = kNameMailname;
  struct Case {
    const Names *names;
    std::string text, expected;
    unsigned used;
  } cases[] = {
      {&n, "from %U@%M\ndomain %C\n", "default:0* domain=alpha.example.org from=joe@example.org\n", U | M | C},
      {&n, "from %U@%H.%C\n", "default:0* from=joe@alpha.alpha.example.org\n", U | H | C},
      // No %U in domain, no names in user, no %%; other % signs stay.
      {&n, "domain %U.%H\nuser %U\n", "default:0* domain=%U.alpha user=%U\n", H},
      {&n, "from 100%%U@%x%\n", "default:0* from=100%joe@%x%\n", U},
      {&n, "from %u@%h\ndomain %\n", "default:0* domain=% from=%u@%h\n", 0},
      {&percent, "from x@%M\n", "default:0* from=x@%U\n", M},  // not searched again
      {&n, "host %H\ntls_host_override %C\n", "default:0* host=%H override=%C\n", 0},
      // A missing name makes the accounts that use it unusable, the line
      // named; a later line of the row undoes it.
      {&missing, "defaults\nfrom %U@%M\naccount a\naccount b\nfrom b@x\naccount c : a\ndomain %M\n",
       "a:3 from=joe@ from-unknown\n  t.conf:2: 'from' uses %M: /etc/mailname: No such file or directory\n"
       "b:4 from=b@x\n"
       "c:6 from=joe@ from-unknown\n  t.conf:2: 'from' uses %M: /etc/mailname: No such file or directory\n"
       "  t.conf:7: 'domain' uses %M: /etc/mailname: No such file or directory\n",
       U | M},
      {&missing, "account a\ndomain %M\nfrom %U@x\n",
       "a:1 from=joe@x\n  t.conf:2: 'domain' uses %M: /etc/mailname: No such file or directory\n", U | M},
      {&missing, "from %U@%H\n", "default:0* from=joe@alpha\n", U | H},
      {&nouser, "account a\nfrom %U@x\n", "a:1 from=@x from-unknown\n  t.conf:2: 'from' uses %U: no login name for uid 1234\n",
       U},
      // Checked with the names in, in every account.
      {&tab, "host h\naccount a\ndomain %H\n", "error: t.conf:3: 'domain' contains a control character after substitution",
       0},
      {&longname, "account a\nfrom %U@%M\naccount b\n",
       "error: t.conf:2: 'from' is longer than 255 characters after substitution", 0},
      {&n, "from %U" + std::string(254, 'x') + "\n", "error: t.conf:1: 'from' is longer than 255 characters", 0},
      {&n, "from %U\rx\n", "error: t.conf:1: 'from' contains a control character", 0},
  };
  for (const Case &c : cases) {
    Config config;
    EXPECT_EQ(parse(c.text, &config, *c.names), c.expected) << c.text;
    if (c.expected.compare(0, 6, "error:") != 0) {
      EXPECT_EQ(config.names, c.used) << c.text;
    }
  }
}

// The system's names, from the environment first; an empty variable
// counts as unset.
TEST(Config, SystemNames) {
  const char *kept[] = {"USER", "LOGNAME", "HOSTNAME"};
  std::vector<std::pair<bool, std::string>> saved;
  for (const char *v : kept)
    saved.emplace_back(getenv(v) != nullptr, getenv(v) != nullptr ? getenv(v) : "");
  const passwd *pw = getpwuid(geteuid());
  const std::string login = pw != nullptr ? pw->pw_name : "";
  char host[256] = "";
  gethostname(host, sizeof host);
  // %C only for an address: a name could send the test to the resolver.
  const unsigned UH = kNameUser | kNameHost, UHC = UH | kNameCanonical;
  const struct {
    const char *user, *logname, *hostname;  // null: unset
    unsigned which;
    std::string expected;  // user|host|canonical
  } cases[] = {
      {"joe", "ann", "h.example", UH, "joe|h.example|"},
      {nullptr, "ann", nullptr, UH, "ann|" + std::string(host) + "|"},
      {"", "ann", "", UH, "ann|" + std::string(host) + "|"},
      {nullptr, nullptr, nullptr, UH, login + "|" + host + "|"},
      {"", "", "127.0.0.1", UHC, login + "|127.0.0.1|127.0.0.1"},
      {"joe", nullptr, "::1", kNameCanonical, "||::1"},
  };
  for (const auto &c : cases) {
    const char *values[] = {c.user, c.logname, c.hostname};
    for (size_t i = 0; i < 3; ++i)
      if (values[i] == nullptr)
        unsetenv(kept[i]);
      else
        setenv(kept[i], values[i], 1);
    Names got = systemnames(c.which);
    EXPECT_EQ(got.user.text + "|" + got.host.text + "|" + got.canonical.text, c.expected);
    EXPECT_EQ(got.user.why + got.host.why + got.canonical.why + got.mailname.text + got.mailname.why, "");
  }
  for (size_t i = 0; i < 3; ++i)
    if (saved[i].first)
      setenv(kept[i], saved[i].second.c_str(), 1);
    else
      unsetenv(kept[i]);
}

TEST(Config, LongLines) {
  std::string comment = "#" + std::string(3 << 20, 'x') + "\n";
  EXPECT_EQ(parse(comment + "host h\n"), "default:0* host=h\n");
  EXPECT_EQ(parse("port " + std::string(1 << 20, '9') + "\n").substr(0, 36),
            "error: t.conf:1: invalid port '99999");
}

TEST(Config, IgnoredOnceEachInOrder) {
  Config c;
  EXPECT_EQ(parse("maildomain x\naccount a\nauto_from on\nmaildomain y\nprotocol smtp\n"
                  "account b\nundisclosed_recipients on\nauto_from\n",
                  &c),
            "a:2\nb:6\n");
  EXPECT_EQ(c.ignored, (std::vector<std::string>{"maildomain", "auto_from", "protocol", "undisclosed_recipients"}));

  for (const char *k : {"auto_from", "maildomain",
                        "undisclosed_recipients", "add_missing_from_header", "add_missing_date_header",
                        "allow_from_override"}) {
    Config one;
    EXPECT_EQ(parse(std::string("account a\n") + k + " on\n", &one), "a:1\n") << k;
    EXPECT_EQ(one.ignored, std::vector<std::string>{k});
  }
}

// The aliases file is kept for a front end that maps aliases, and listed
// with the ignored keywords, which neither program uses.
TEST(Config, Aliases) {
  setenv("HOME", "/home/joe", 1);
  struct Case {
    std::string text, expected;
    std::vector<std::string> ignored;
  } cases[] = {
      {"aliases ~/.aliases\n", "default:0* aliases=/home/joe/.aliases\n", {"aliases"}},
      // Nothing, or "": none, over an inherited file.
      {"defaults\naliases /etc/aliases\naccount a\naccount b\naliases\naccount c : a\naliases \"\"\n"
       "account d : a\n",
       "a:3 aliases=/etc/aliases\nb:4\nc:6\nd:8 aliases=/etc/aliases\n",
       {"aliases"}},
      {"maildomain x\naliases a\nauto_from\naliases b\n", "default:0* aliases=b\n", {"maildomain", "aliases", "auto_from"}},
      {"aliases\n", "default:0*\n", {"aliases"}},
  };
  for (const Case &c : cases) {
    Config config;
    EXPECT_EQ(parse(c.text, &config), c.expected) << c.text;
    EXPECT_EQ(config.ignored, c.ignored) << c.text;
  }
}

TEST(Config, Unsupported) {
  for (const char *k : {"proxy_host", "proxy_port", "socket", "source_ip", "tls_crl_file", "tls_priorities",
                        "tls_min_dh_prime_bits", "ntlmdomain"}) {
    Config c;
    EXPECT_EQ(parse(std::string("account a\n") + k + " x\n", &c),
              std::string("a:1\n  t.conf:2: '") + k + "' is not supported by send\n");
    EXPECT_TRUE(c.ignored.empty());
  }
  struct Case {
    std::string text, expected;
  } cases[] = {
      // Inherited with the line where it stands; only its account has it.
      {"defaults\nsocket /s\naccount a\nhost h\nproxy_host p\naccount b\nhost g\naccount c : a\n",
       "a:3 host=h\n  t.conf:2: 'socket' is not supported by send\n"
       "  t.conf:5: 'proxy_host' is not supported by send\n"
       "b:6 host=g\n  t.conf:2: 'socket' is not supported by send\n"
       "c:8 host=h\n  t.conf:2: 'socket' is not supported by send\n"
       "  t.conf:5: 'proxy_host' is not supported by send\n"},
      // A later line for the same keyword replaces it.
      {"proxy_host p\naccount a\nproxy_host q\n", "a:2\n  t.conf:3: 'proxy_host' is not supported by send\n"},
      // protocol smtp is what send does: it undoes an inherited lmtp.
      {"protocol lmtp\naccount a\nprotocol smtp\naccount b\naccount c : a\n",
       "a:2\nb:4\n  t.conf:1: 'protocol lmtp' is not supported by send\nc:5\n"},
      {"protocol lmtp\n", "default:0*\n  t.conf:1: 'protocol lmtp' is not supported by send\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(Config, ChooseAccount) {
  Config shared;
  ASSERT_EQ(parse("account one\nfrom Joe@Example.org\nhost h1\n"
                  "account two\nfrom joe@example.org\n"
                  "account default\nhost d\n"
                  "account bad\nfrom bad@x\nproxy_host p\n",
                  &shared)
                .substr(0, 5),
            "one:1");
  Config nodefault;
  ASSERT_EQ(parse("account a\nfrom a@x\n", &nodefault), "a:1 from=a@x\n");
  Config baddefault;
  ASSERT_EQ(parse("account a\nfrom a@x\naccount default\nsocket s\n", &baddefault).substr(0, 5), "a:1 f");
  // Patterns, in file order with the plain ones.
  Config patterns;
  ASSERT_EQ(parse("account any\nfrom *@Example.org\naccount joe\nfrom joe@example.org\n"
                  "account one\nfrom ?@[a-c]*.net\naccount star\nfrom \\*@x\naccount default\nhost d\n",
                  &patterns)
                .substr(0, 5),
            "any:1");
  // A from that needs a missing name might be any sender's.
  Names missing = testnames();
  missing.mailname = {"", "/etc/mailname: No such file or directory"};
  Config unknown;
  ASSERT_EQ(parse("account a\nfrom a@x\naccount b\nfrom %U@%M\naccount c\nfrom c@x\naccount default : b\n", &unknown,
                  missing)
                .substr(0, 5),
            "a:1 f");

  struct Case {
    const Config *config;
    std::string sender, expected;  // the account's name, or the error
  } cases[] = {
      {&shared, "joe@example.org", "one"},  // the first of two matches
      {&shared, "JOE@EXAMPLE.ORG", "one"},
      {&shared, "", "default"},
      {&shared, "other@x", "default"},
      {&shared, "joe@example.or", "default"},
      {&shared, "bad@x", "t.conf:10: 'proxy_host' is not supported by send"},
      {&nodefault, "A@X", "a"},
      {&nodefault, "b@x", "t.conf: no account has from b@x and there is no default account"},
      {&nodefault, "", "t.conf: there is no default account"},
      {&baddefault, "a@x", "a"},
      {&baddefault, "b@x", "t.conf:4: 'socket' is not supported by send"},
      {&patterns, "joe@example.org", "any"},  // the first match, pattern or not
      {&patterns, "JOE@EXAMPLE.ORG", "any"},
      {&patterns, "@example.org", "any"},
      {&patterns, "joe@example.org.uk", "default"},
      {&patterns, "joe@sub.example.org", "default"},
      {&patterns, "a@b.net", "one"},
      {&patterns, "A@Center.NET", "one"},
      {&patterns, "ab@b.net", "default"},
      {&patterns, "a@d.net", "default"},
      {&patterns, "*@x", "star"},
      {&patterns, "a@x", "default"},
      {&patterns, "", "default"},
      {&unknown, "A@x", "a"},
      {&unknown, "c@x", "t.conf:4: 'from' uses %M: /etc/mailname: No such file or directory"},
      {&unknown, "", "t.conf:4: 'from' uses %M: /etc/mailname: No such file or directory"},
  };
  for (const Case &c : cases) {
    std::string error;
    const Account *a = chooseaccount(*c.config, c.sender, &error);
    EXPECT_EQ(a != nullptr ? a->name : error, c.expected) << c.sender;
  }
}

// A pattern stands for many senders, and so for none of its own.
TEST(Config, OwnSender) {
  Config c;
  ASSERT_EQ(parse("account a\nfrom a@x\naccount b\naccount c\nfrom *@x\naccount d\nfrom a?@x\n"
                  "account e\nfrom [ab]@x\n",
                  &c)
                .substr(0, 5),
            "a:1 f");
  const std::string expected[] = {
      "a@x",
      "",
      "error: t.conf: the from of account c, *@x, is a pattern, not a sender: give one with -f",
      "error: t.conf: the from of account d, a?@x, is a pattern, not a sender: give one with -f",
      "error: t.conf: the from of account e, [ab]@x, is a pattern, not a sender: give one with -f",
  };
  ASSERT_EQ(c.accounts.size(), std::size(expected));
  for (size_t i = 0; i < c.accounts.size(); ++i) {
    std::string sender = "unset", error;
    int r = ownsender(c, c.accounts[i], &sender, &error);
    EXPECT_EQ(r == 0 ? sender : "error: " + error, expected[i]) << c.accounts[i].name;
  }
}

TEST(Config, ExpandHome) {
  const char *saved = getenv("HOME");
  std::string old = saved != nullptr ? saved : "";
  setenv("HOME", "/home/u", 1);
  EXPECT_EQ(expandhome("~/x/y"), "/home/u/x/y");
  EXPECT_EQ(expandhome("~/"), "/home/u/");
  EXPECT_EQ(expandhome("~"), "~");
  EXPECT_EQ(expandhome("~u/x"), "~u/x");
  EXPECT_EQ(expandhome("/a/~/b"), "/a/~/b");
  EXPECT_EQ(expandhome(""), "");
  unsetenv("HOME");
  EXPECT_EQ(expandhome("~/x"), "~/x");
  if (saved != nullptr)
    setenv("HOME", old.c_str(), 1);
}

// Without an absolute HOME, ~/ would be a directory named ~ wherever the
// run was started.
TEST(Config, HomeMustBeAbsolute) {
  const char *saved = getenv("HOME");
  std::string old = saved != nullptr ? saved : "";
  const struct {
    const char *home;  // null: unset
    std::string text, expected;
  } cases[] = {
      {nullptr, "host h\ntls_trust_file ~/ca.pem\n",
       "error: t.conf:2: 'tls_trust_file' starts with ~/, and HOME is not an absolute path"},
      {"", "tls_cert_file ~/c.pem\n",
       "error: t.conf:1: 'tls_cert_file' starts with ~/, and HOME is not an absolute path"},
      {"home/u", "account a\ntls_key_file ~/k.pem\n",
       "error: t.conf:2: 'tls_key_file' starts with ~/, and HOME is not an absolute path"},
      {nullptr, "aliases ~/.aliases\n", "error: t.conf:1: 'aliases' starts with ~/, and HOME is not an absolute path"},
      // Other names do not need HOME.
      {nullptr, "tls_trust_file ca.pem\ntls_cert_file /c\ntls_key_file ~k\n",
       "default:0* trust=ca.pem cert=/c key=~k\n"},
      {"/home/u", "tls_trust_file ~/ca.pem\n", "default:0* trust=/home/u/ca.pem\n"},
  };
  for (const auto &c : cases) {
    if (c.home == nullptr)
      unsetenv("HOME");
    else
      setenv("HOME", c.home, 1);
    EXPECT_EQ(parse(c.text), c.expected) << (c.home ? c.home : "unset");
  }
  if (saved != nullptr)
    setenv("HOME", old.c_str(), 1);
  else
    unsetenv("HOME");
}

// The password goes from the file's text into a Secret: no block the parser
// frees holds it, however it is written, inherited, replaced or refused.
TEST(Config, NoFreedMemoryHoldsThePassword) {
  constexpr char kMarker[] = "Tr0ub4dor-a-password-longer-than-a-short-string";
  const std::string password = std::string("password ") + kMarker + "\n";
  const std::string quoted = std::string("password \"") + kMarker + "\\\"x\"\n";
  const std::string cases[] = {
      password + "host h\n",
      quoted + "host h\n",
      "defaults\n" + password + "account a\nhost h\naccount b : a\npassword other\naccount default : b\n",
      "account a\n" + password + "account b : a\n" + password + "account default : a\n",
      password + "port 0\n",  // refused after it
      "account a\n" + password + "account a\n",
  };
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  for (const std::string &text : cases) {
    const std::string file = dir.path + "/t.conf";
    writefile(file, text, 0600);
    freedholding(kMarker);
    {
      Config config;
      std::string error;
      parseconfig("t.conf", text, Names(), &config, &error);
      Config read;
      readconfig(file, &read, &error);
    }
    EXPECT_EQ(freedholding(nullptr), 0) << text;
  }
}

TEST(Config, ReadConfig) {
  TempDir dir;
  ASSERT_FALSE(dir.path.empty());
  const std::string fine = dir.path + "/fine", loose = dir.path + "/loose", other = dir.path + "/other",
                    big = dir.path + "/big", bad = dir.path + "/bad", fifo = dir.path + "/fifo",
                    link = dir.path + "/link", setgid = dir.path + "/setgid";
  writefile(fine, "account a\nhost h\r\nport 25\n", 0600);
  writefile(loose, "host h\n", 0664);
  writefile(other, "host h\n", 0602);
  writefile(setgid, "host h\n", 02620);
  writefile(big, "#" + std::string(1 << 20, 'x') + "\n", 0600);
  writefile(bad, "host h\nport 0\n", 0400);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink(fine.c_str(), link.c_str()), 0);
  const passwd *pw = getpwuid(geteuid());
  const std::string uid = "uid " + std::to_string(geteuid());
  const std::string me = pw != nullptr ? std::string(pw->pw_name) + " (" + uid + ")" : uid;

  struct Case {
    std::string path, expected;
  } cases[] = {
      {fine, "a:1 host=h port=25\n"},
      {link, "a:1 host=h port=25\n"},
      {dir.path + "/missing", "error: " + dir.path + "/missing: No such file or directory"},
      {dir.path, "error: " + dir.path + ": Is a directory"},
      {fine + "/x", "error: " + fine + "/x: Not a directory"},
      {loose, "error: " + loose + ": others may write to this file (owner " + me + ", mode 0664): chmod go-w " + loose},
      {other, "error: " + other + ": others may write to this file (owner " + me + ", mode 0602): chmod go-w " + other},
      {setgid, "error: " + setgid + ": others may write to this file (owner " + me + ", mode 2620): chmod go-w " + setgid},
      {big, "error: " + big + ": larger than 1 MiB, too large for a configuration file"},
      {bad, "error: " + bad + ":2: invalid port '0' (1 to 65535)"},
      {fifo, "error: " + fifo + ": not a regular file"},  // and no wait for a writer
  };
  for (const Case &c : cases) {
    Config config;
    std::string error;
    std::string got = readconfig(c.path, &config, &error) == 0 ? describe(config) : "error: " + error;
    EXPECT_EQ(got, c.expected) << c.path;
    if (got == c.expected && c.expected.compare(0, 6, "error:") != 0) {
      EXPECT_EQ(config.path, c.path);
    }
  }
}

// Whoever owns the file steers the run, so it must be the effective user or
// root; another user's file is refused whatever it holds.
TEST(Config, ReadConfigOwner) {
  if (geteuid() != 0)
    GTEST_SKIP() << "files of other users are made as root";
  TempDir dir;
  ASSERT_EQ(chmod(dir.path.c_str(), 0755), 0);
  const uid_t self = 12345, other = 12346;
  const passwd *pw = getpwuid(other);
  const std::string owner = pw != nullptr ? std::string(pw->pw_name) + " (uid 12346)" : "uid 12346";
  const struct {
    std::string name;
    uid_t owner;
    std::string expected;
  } cases[] = {
      {"own", self, "default:0* host=h\n"},
      {"root", 0, "default:0* host=h\n"},
      {"other", other,
       "error: " + dir.path + "/other: owned by " + owner +
           ", not by you or root (mode 0644): use a copy of your own, or chown it to yourself"},
  };
  std::string expected;
  for (const auto &c : cases) {
    const std::string path = dir.path + "/" + c.name;
    writefile(path, "host h\n", 0644);
    ASSERT_EQ(chown(path.c_str(), c.owner, c.owner), 0);
    expected += c.expected + "|";
  }
  // Read as the user self, root only by its real uid.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    if (seteuid(self) != 0)
      _exit(2);
    std::string got;
    for (const auto &c : cases) {
      Config config;
      std::string error;
      got += (readconfig(dir.path + "/" + c.name, &config, &error) == 0 ? describe(config) : "error: " + error) + "|";
    }
    _exit(write(fds[1], got.data(), got.size()) == static_cast<ssize_t>(got.size()) ? 0 : 3);
  }
  close(fds[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, expected);
}

TEST(Config, ReadConfigUnreadable) {
  if (geteuid() == 0)
    GTEST_SKIP() << "root may read any file";
  TempDir dir;
  const std::string path = dir.path + "/secret";
  writefile(path, "host h\n", 0000);
  Config config;
  std::string error;
  EXPECT_EQ(readconfig(path, &config, &error), -1);
  EXPECT_EQ(error, path + ": Permission denied");
}
