#include "keywords.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <strings.h>

#include "ascii.h"
#include "auth.h"
#include "tls.h"

namespace {

constexpr size_t kMaxText = 255;     // host, domain and from
constexpr long kMaxTimeout = 86400;  // a day: far beyond any sane relay wait

// Setters check a value and store it; they return what is wrong, or "".
std::string checktext(const char *name, const std::string &value) {
  if (value.size() > kMaxText)
    return std::string("'") + name + "' is longer than 255 characters";
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f)  // CR or LF would end an SMTP command early
      return std::string("'") + name + "' contains a control character";
  return {};
}

// Digits only, 1 to max; false for anything else, without overflow.
bool number(const std::string &value, long max, long *out) {
  if (value.empty())
    return false;
  long n = 0;
  for (char c : value) {
    if (c < '0' || c > '9')
      return false;
    n = n * 10 + (c - '0');
    if (n > max)
      return false;
  }
  if (n < 1)
    return false;
  *out = n;
  return true;
}

std::string sethost(const std::string &value, Account *account) {
  if (value.empty())
    return "'host' needs an argument";
  std::string why = checktext("host", value);
  if (why.empty())
    account->host = value;
  return why;
}

std::string setport(const std::string &value, Account *account) {
  long n;
  if (!number(value, 65535, &n))
    return "invalid port '" + shown(value) + "' (1 to 65535)";
  account->port = static_cast<int>(n);
  return {};
}

constexpr char kDomain[] = "domain";
constexpr char kHostOverride[] = "tls_host_override";

// A name that goes into a command or a check; "" clears an inherited one.
template <std::string Account::*Field, const char *Name>
std::string setname(const std::string &value, Account *account) {
  std::string why = checktext(Name, value);
  if (why.empty())
    account->*Field = value;
  return why;
}

// A time of days (5d), hours (12h), minutes (30m) or seconds (a number).
std::string setlifetime(const std::string &value, Account *account) {
  static const long kMaxLifetime = 90L * 86400;
  long unit = 1, n = 0;
  std::string digits = value;
  if (!digits.empty() && strchr("dhms", digits.back()) != nullptr) {
    char u = digits.back();
    unit = u == 'd' ? 86400 : u == 'h' ? 3600 : u == 'm' ? 60 : 1;
    digits.pop_back();
  }
  if (!number(digits, kMaxLifetime / unit, &n))
    return "invalid queue_lifetime '" + shown(value) + "' (as 5d, 12h, 30m or seconds; at most 90 days)";
  account->queue_lifetime = n * unit;
  return {};
}

std::string settimeout(const std::string &value, Account *account) {
  long n = 0;
  if (value != "off" && !number(value, kMaxTimeout, &n))
    return "invalid timeout '" + shown(value) + "' (1 to " + std::to_string(kMaxTimeout) + " seconds, or off)";
  account->timeout = static_cast<int>(n);
  return {};
}

// on, off, or nothing (which means on).
bool onoff(const std::string &value, bool *out) {
  if (value.empty() || value == "on")
    *out = true;
  else if (value == "off")
    *out = false;
  else
    return false;
  return true;
}

template <bool Account::*Field>
std::string setflag(const std::string &value, Account *account) {
  if (!onoff(value, &(account->*Field)))
    return "invalid value '" + shown(value) + "' (on or off)";
  return {};
}

constexpr char kTrustFile[] = "tls_trust_file";
constexpr char kCertFile[] = "tls_cert_file";
constexpr char kKeyFile[] = "tls_key_file";

// A file name; a leading ~/ is the home directory, which must then be
// known: a relative HOME, or none, would make it a name under the working
// directory, which is whatever the run was started in.
template <std::string Account::*Field, const char *Name>
std::string setfile(const std::string &value, Account *account) {
  if (value.empty())
    return "a file name is needed";
  if (value.compare(0, 2, "~/") == 0) {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] != '/')
      return std::string("'") + Name + "' starts with ~/, and HOME is not an absolute path";
  }
  account->*Field = expandhome(value);
  return {};
}

// "system" names the system's trusted CAs (OpenSSL's default places), as
// when the keyword is not given, and undoes an inherited file.
std::string settrustfile(const std::string &value, Account *account) {
  if (value == "system") {
    account->tls_trust_file.clear();
    return {};
  }
  return setfile<&Account::tls_trust_file, kTrustFile>(value, account);
}

constexpr char kAliases[] = "aliases";

// A file, or nothing for none (over an inherited one), as in the common
// submitter: a file that had `aliases` for it must still be read.
std::string setaliases(const std::string &value, Account *account) {
  if (value.empty()) {
    account->aliases.clear();
    return {};
  }
  return setfile<&Account::aliases, kAliases>(value, account);
}

// The log file, "-" for standard output, nothing for none. A ~/ without an
// absolute HOME (cron's run) means none: a log never keeps mail from going.
std::string setlogfile(const std::string &value, Account *account) {
  const char *home = getenv("HOME");
  bool nohome = value.compare(0, 2, "~/") == 0 && (home == nullptr || home[0] != '/');
  account->logfile = nohome ? std::string() : expandhome(value);
  return {};
}

constexpr char kTimeFormat[] = "logfile_time_format";

std::string settimeformat(const std::string &value, Account *account) {
  return setname<&Account::logfile_time_format, kTimeFormat>(value, account);
}

// on (LOG_MAIL), off, or the facility.
std::string setsyslog(const std::string &value, Account *account) {
  static const char *const kNames[] = {"on",         "off",        "LOG_USER",   "LOG_MAIL",
                                       "LOG_LOCAL0", "LOG_LOCAL1", "LOG_LOCAL2", "LOG_LOCAL3",
                                       "LOG_LOCAL4", "LOG_LOCAL5", "LOG_LOCAL6", "LOG_LOCAL7"};
  std::string v = value.empty() ? "on" : value;
  for (const char *n : kNames)
    if (v == n) {
      account->syslog = v;
      return {};
    }
  return "invalid syslog '" + shown(value) + "' (on, off, LOG_USER, LOG_MAIL or LOG_LOCAL0 to LOG_LOCAL7)";
}

std::string setfingerprint(const std::string &value, Account *account) {
  std::string raw;
  if (!parsefingerprint(value, &raw))
    return "invalid tls_fingerprint (a SHA-256 fingerprint: 32 hexadecimal pairs, with or without colons)";
  account->tls_fingerprint = raw;
  return {};
}

std::string setminversion(const std::string &value, Account *account) {
  if (value == "1.2")
    account->tls_min_version = 12;
  else if (value == "1.3")
    account->tls_min_version = 13;
  else
    return "invalid tls_min_version '" + shown(value) + "' (1.2 or 1.3)";
  return {};
}

std::string setauth(const std::string &value, Account *account) {
  static const char *const kWords[] = {"off", "on", "scram-sha-256", "plain", "login", "xoauth2", "oauthbearer"};
  std::string word;
  for (char c : value)
    word += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (word.empty())
    word = "on";
  for (const char *w : kWords)
    if (word == w) {
      account->auth = word == "off" ? "" : word;
      return {};
    }
  return "invalid auth '" + shown(value) + "' (off, on, scram-sha-256, plain, login, xoauth2 or oauthbearer)";
}

// auto, off, and (where allowed) on.
std::string setfromheader(const std::string &value, Account *account) {
  if (value == "auto" || value == "on" || value == "off") {
    account->set_from_header = value == "off" ? 0 : value == "auto" ? 1 : 2;
    return {};
  }
  return "invalid set_from_header '" + shown(value) + "' (auto, on or off)";
}

template <bool Account::*Field>
std::string setauto(const std::string &value, Account *account) {
  if (value == "auto" || value == "off") {
    account->*Field = value == "auto";
    return {};
  }
  return "invalid value '" + shown(value) + "' (auto or off)";
}

std::string setnotify(const std::string &value, Account *account) {
  const std::string bad = "invalid dsn_notify '" + shown(value) + "' (off, never, or failure, delay, success)";
  if (value == "off" || value == "never") {
    account->dsn_notify = value == "off" ? "" : "NEVER";
    return {};
  }
  std::string out;
  std::string_view rest = value;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view word = trimmed(rest.substr(0, comma));
    const char *upper = word == "failure" ? "FAILURE" : word == "delay" ? "DELAY" : word == "success" ? "SUCCESS" : nullptr;
    if (upper == nullptr || out.find(upper) != std::string::npos)
      return bad;
    out += (out.empty() ? "" : ",") + std::string(upper);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
  }
  if (out.empty())
    return bad;
  account->dsn_notify = out;
  return {};
}

std::string setreturn(const std::string &value, Account *account) {
  if (value == "off")
    account->dsn_return.clear();
  else if (value == "headers")
    account->dsn_return = "HDRS";
  else if (value == "full")
    account->dsn_return = "FULL";
  else
    return "invalid dsn_return '" + shown(value) + "' (off, headers or full)";
  return {};
}

template <std::string Account::*Field>
std::string settext(const std::string &value, Account *account) {
  account->*Field = value;
  return {};
}

// Copied once, into a Secret; a password given again replaces it for this
// account alone.
std::string setpassword(const std::string &value, Account *account) {
  auto secret = std::make_shared<Secret>();
  secret->text().assign(value);
  account->password = std::move(secret);
  return {};
}

template <auto Field>
void copyfield(const Account &from, Account *to) {
  to->*Field = from.*Field;
}

// Whether the value is known goes with it.
void copyfrom(const Account &from, Account *to) {
  to->from = from.from;
  to->fromunknown = from.fromunknown;
}

// A new setting is one row here plus its field in Account.
constexpr Keyword kTable[] = {
    {"defaults", Kind::kStructure},
    {"account", Kind::kStructure},
    {"host", Kind::kSetting, sethost, copyfield<&Account::host>},
    {"port", Kind::kSetting, setport, copyfield<&Account::port>},
    // As in the common submitter: no %U in domain, and no names in user.
    {.name = "domain",
     .kind = Kind::kSetting,
     .set = setname<&Account::domain, kDomain>,
     .copy = copyfield<&Account::domain>,
     .names = "HCM"},
    {.name = "from", .kind = Kind::kSetting, .set = setname<&Account::from, kFrom>, .copy = copyfrom, .names = "UHCM"},
    {"timeout", Kind::kSetting, settimeout, copyfield<&Account::timeout>},
    {"tls", Kind::kSetting, setflag<&Account::tls>, copyfield<&Account::tls>, nullptr, true},
    {"tls_starttls", Kind::kSetting, setflag<&Account::tls_starttls>, copyfield<&Account::tls_starttls>, nullptr,
     true},
    {"tls_trust_file", Kind::kSetting, settrustfile, copyfield<&Account::tls_trust_file>},
    {"tls_fingerprint", Kind::kSetting, setfingerprint, copyfield<&Account::tls_fingerprint>},
    {"tls_certcheck", Kind::kSetting, setflag<&Account::tls_certcheck>, copyfield<&Account::tls_certcheck>,
     nullptr, true},
    {"tls_cert_file", Kind::kSetting, setfile<&Account::tls_cert_file, kCertFile>, copyfield<&Account::tls_cert_file>},
    {"tls_key_file", Kind::kSetting, setfile<&Account::tls_key_file, kKeyFile>, copyfield<&Account::tls_key_file>},
    {"tls_host_override", Kind::kSetting, setname<&Account::tls_host_override, kHostOverride>,
     copyfield<&Account::tls_host_override>},
    {"tls_min_version", Kind::kSetting, setminversion, copyfield<&Account::tls_min_version>},
    {"auth", Kind::kSetting, setauth, copyfield<&Account::auth>, nullptr, true},
    {"user", Kind::kSetting, settext<&Account::user>, copyfield<&Account::user>},
    {"password", Kind::kSetting, setpassword, copyfield<&Account::password>, nullptr, false, true},
    {"passwordeval", Kind::kSetting, settext<&Account::passwordeval>, copyfield<&Account::passwordeval>, nullptr,
     false, true},
    {"dsn_notify", Kind::kSetting, setnotify, copyfield<&Account::dsn_notify>},
    {"set_from_header", Kind::kSetting, setfromheader, copyfield<&Account::set_from_header>},
    {"set_date_header", Kind::kSetting, setauto<&Account::set_date_header>, copyfield<&Account::set_date_header>},
    {"set_msgid_header", Kind::kSetting, setauto<&Account::set_msgid_header>,
     copyfield<&Account::set_msgid_header>},
    {"remove_bcc_headers", Kind::kSetting, setflag<&Account::remove_bcc_headers>,
     copyfield<&Account::remove_bcc_headers>, nullptr, true},
    {"dsn_return", Kind::kSetting, setreturn, copyfield<&Account::dsn_return>},
    // For a front end that maps local recipients; send and sendbags do not.
    {.name = "aliases",
     .kind = Kind::kSetting,
     .set = setaliases,
     .copy = copyfield<&Account::aliases>,
     .optional = true,
     .unused = true},
    {.name = "queue",
     .kind = Kind::kSetting,
     .set = setflag<&Account::queue>,
     .copy = copyfield<&Account::queue>,
     .optional = true,
     .unused = true},
    {.name = "queue_lifetime",
     .kind = Kind::kSetting,
     .set = setlifetime,
     .copy = copyfield<&Account::queue_lifetime>,
     .unused = true},
    {"logfile", Kind::kSetting, setlogfile, copyfield<&Account::logfile>, nullptr, true},
    {"logfile_time_format", Kind::kSetting, settimeformat, copyfield<&Account::logfile_time_format>, nullptr, true},
    {"syslog", Kind::kSetting, setsyslog, copyfield<&Account::syslog>, nullptr, true},
    {"auto_from", Kind::kIgnored},
    {"maildomain", Kind::kIgnored},
    {"undisclosed_recipients", Kind::kIgnored},
    {"add_missing_from_header", Kind::kIgnored},
    {"add_missing_date_header", Kind::kIgnored},
    {"allow_from_override", Kind::kIgnored},
    {"protocol", Kind::kUnsupported, nullptr, nullptr, "smtp"},
    {"proxy_host", Kind::kUnsupported},
    {"proxy_port", Kind::kUnsupported},
    {"socket", Kind::kUnsupported},
    {"source_ip", Kind::kUnsupported},
    {"tls_crl_file", Kind::kUnsupported},
    {"tls_priorities", Kind::kUnsupported},
    {"tls_min_dh_prime_bits", Kind::kUnsupported},
    {"ntlmdomain", Kind::kUnsupported},
};

// A word that is no keyword may be a mistyped "password=..." line: only
// its leading letters, digits and underscores are quoted.
std::string shownkeyword(std::string_view word) {
  size_t n = 0;
  while (n < word.size() && (isalnum(static_cast<unsigned char>(word[n])) || word[n] == '_'))
    ++n;
  if (n == word.size())
    return shown(word);
  return shown(word.substr(0, n)) + "...";
}

// Edit distance, given up (returning limit + 1) once it must exceed limit.
size_t distance(std::string_view a, std::string_view b, size_t limit) {
  size_t diff = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
  if (diff > limit)
    return limit + 1;
  std::string_view s = a.size() <= b.size() ? a : b, t = a.size() <= b.size() ? b : a;
  constexpr size_t kMaxWord = 64;  // every keyword is shorter
  if (t.size() >= kMaxWord)
    return limit + 1;
  size_t row[kMaxWord + 1];
  for (size_t j = 0; j <= s.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= t.size(); ++i) {
    size_t diag = row[0];
    row[0] = i;
    for (size_t j = 1; j <= s.size(); ++j) {
      size_t up = row[j];
      size_t best = diag + (t[i - 1] == s[j - 1] ? 0 : 1);
      if (up + 1 < best)
        best = up + 1;
      if (row[j - 1] + 1 < best)
        best = row[j - 1] + 1;
      row[j] = best;
      diag = up;
    }
  }
  return row[s.size()];
}

std::string suggestion(std::string_view word) {
  const char *best = nullptr;
  size_t bestd = 3;
  for (const Keyword &k : kTable) {
    size_t d = distance(word, k.name, 2);
    if (d < bestd && d < word.size()) {
      best = k.name;
      bestd = d;
    }
  }
  return best ? std::string("; did you mean '") + best + "'?" : std::string();
}

// An unknown word as an error quotes it. One that begins with the name of a
// keyword that holds a secret ("passwordhunter2") may be that keyword with
// its secret run into it: only the name is quoted.
std::string shownunknown(std::string_view word) {
  size_t longest = 0;
  for (const Keyword &k : kTable) {
    size_t n = strlen(k.name);
    if (k.secret && n > longest && word.size() > n && strncasecmp(word.data(), k.name, n) == 0)
      longest = n;
  }
  if (longest > 0)
    return shown(word.substr(0, longest)) + "...";
  return shownkeyword(word);
}

}  // namespace

extern const std::span<const Keyword> kKeywords = kTable;

std::string unknownkeyword(std::string_view word) {
  return "unknown keyword '" + shownunknown(word) + "'" + suggestion(word);
}

std::string expandhome(const std::string &path) {
  try {
    const char *home = getenv("HOME");
    if (home == nullptr || home[0] == '\0' || path.compare(0, 2, "~/") != 0)
      return path;
    return home + path.substr(1);
  } catch (...) {
    return std::string();
  }
}
