// The configuration file: keyword lines grouped into accounts that inherit
// from `defaults` and from earlier accounts.
#include "config.h"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fnmatch.h>
#include <iterator>
#include <netdb.h>
#include <pwd.h>
#include <string_view>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>

#include "ascii.h"
#include "auth.h"
#include "files.h"
#include "tls.h"
#include "texts.h"
#include "trust.h"

namespace {

constexpr size_t kMaxText = 255;       // host, domain and from
constexpr long kMaxTimeout = 86400;    // a day: far beyond any sane relay wait
constexpr size_t kMaxFile = 1 << 20;   // a configuration file is a few lines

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

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos)
    return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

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
constexpr char kFrom[] = "from";
constexpr char kHostOverride[] = "tls_host_override";

// A name that goes into a command or a check; "" clears an inherited one.
template <std::string Account::*Field, const char *Name>
std::string setname(const std::string &value, Account *account) {
  std::string why = checktext(Name, value);
  if (why.empty())
    account->*Field = value;
  return why;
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
    std::string_view word = trim(rest.substr(0, comma));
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

enum class Kind {
  kStructure,    // defaults, account
  kSetting,      // stored in Account; inherited
  kIgnored,      // logging or message rewriting: one warning
  kUnsupported,  // changes how mail travels: an error for the account used
};

struct Keyword {
  const char *name;
  Kind kind;
  std::string (*set)(const std::string &value, Account *account) = nullptr;
  void (*copy)(const Account &from, Account *to) = nullptr;
  // For kUnsupported: the argument that asks for what send does anyway,
  // which makes the line merely ignored.
  const char *fine = nullptr;
  bool optional = false;  // a setting that may stand alone (on/off: on)
  bool secret = false;    // its argument is a secret, or makes one
  const char *names = nullptr;  // the letters of the %-names its value may hold
  bool unused = false;  // a setting neither program uses: in Config::ignored too
};

// A new setting is one row here plus its field in Account.
constexpr Keyword kKeywords[] = {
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
    {"logfile", Kind::kIgnored},
    {"logfile_time_format", Kind::kIgnored},
    {"syslog", Kind::kIgnored},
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
constexpr size_t kRows = std::size(kKeywords);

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
  for (const Keyword &k : kKeywords) {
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
  for (const Keyword &k : kKeywords) {
    size_t n = strlen(k.name);
    if (k.secret && n > longest && word.size() > n && strncasecmp(word.data(), k.name, n) == 0)
      longest = n;
  }
  if (longest > 0)
    return shown(word.substr(0, longest)) + "...";
  return shownkeyword(word);
}

// The argument without its quotes; false with *why for bad quoting.
bool unquote(std::string_view raw, std::string *value, std::string *why) {
  if (raw.empty() || raw[0] != '"') {
    value->assign(raw);
    return true;
  }
  for (size_t i = 1; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
      value->push_back(raw[++i]);
    } else if (c == '"') {
      if (i + 1 == raw.size())
        return true;
      *why = "text after the closing quote";
      return false;
    } else {
      value->push_back(c);
    }
  }
  *why = "unterminated quote";
  return false;
}

struct Letter {
  char letter;
  unsigned bit;
  Name Names::*name;
};
constexpr Letter kLetters[] = {
    {'U', kNameUser, &Names::user},
    {'H', kNameHost, &Names::host},
    {'C', kNameCanonical, &Names::canonical},
    {'M', kNameMailname, &Names::mailname},
};

// value with each %X of letters replaced by its name into *out; any other
// % stays as it is (the common submitter has no %%), and a name is not
// searched again. Returns the names used (kNameUser...); *missing gets the
// first of them that is missing, as "%M: why".
unsigned substitute(const std::string &value, const char *letters, const Names &names, std::string *out,
                    std::string *missing) {
  unsigned used = 0;
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    const Letter *found = nullptr;
    if (value[i] == '%' && i + 1 < value.size() && strchr(letters, value[i + 1]) != nullptr)
      for (const Letter &l : kLetters)
        if (l.letter == value[i + 1])
          found = &l;
    if (found == nullptr) {
      out->push_back(value[i]);
      continue;
    }
    const Name &name = names.*(found->name);
    if (!name.why.empty() && missing->empty())
      *missing = std::string("%") + found->letter + ": " + name.why;
    out->append(name.text);
    used |= found->bit;
    ++i;
  }
  return used;
}

// The defaults or an account while the file is read.
struct State {
  Account account;
  std::bitset<kRows> set;  // rows of settings given here or inherited
  // Parallel to account.unusable, one entry per row; an empty message
  // records a line that is fine (a `fine` argument, or a value whose names
  // are all there), which overrides an inherited message of its row.
  std::vector<size_t> unusablerow;
};

void markunusable(State *state, size_t row, const std::string &message) {
  for (size_t i = 0; i < state->unusablerow.size(); ++i)
    if (state->unusablerow[i] == row) {
      state->account.unusable[i] = message;
      return;
    }
  state->unusablerow.push_back(row);
  state->account.unusable.push_back(message);
}

void inherit(const State &from, State *to) {
  for (size_t row = 0; row < kRows; ++row)
    if (from.set[row]) {
      kKeywords[row].copy(from.account, &to->account);
      to->set[row] = true;
    }
  for (size_t i = 0; i < from.unusablerow.size(); ++i)
    markunusable(to, from.unusablerow[i], from.account.unusable[i]);
}

Account finished(State &state) {
  std::vector<std::string> &list = state.account.unusable;
  std::vector<std::string> kept;
  for (std::string &m : list)
    if (!m.empty())
      kept.push_back(std::move(m));
  list = std::move(kept);
  return std::move(state.account);
}

class Parser {
 public:
  Parser(const std::string &path, const Names &names, std::string *error)
      : path_(path), substitutions_(names), error_(error) {
    config_.path = path;
  }

  int run(const std::string &text, Config *out) {
    size_t pos = 0;
    while (pos < text.size()) {
      ++line_;
      size_t end = text.find('\n', pos);
      size_t next = end == std::string::npos ? text.size() : end + 1;
      if (end == std::string::npos)
        end = text.size();
      std::string_view l(text.data() + pos, end - pos);
      pos = next;
      // A CR is also dropped at the end of a last line without LF: such
      // files come from the same editors.
      if (!l.empty() && l.back() == '\r')
        l.remove_suffix(1);
      if (l.find('\0') != std::string_view::npos)
        return fail("NUL byte");
      if (handle(l) != 0)
        return -1;
    }
    if (!sawaccount_ && sawsetting_) {
      defaults_.account.name = "default";
      defaults_.account.line = 0;
      states_.push_back(std::move(defaults_));
    }
    for (State &s : states_) {
      config_.accounts.push_back(finished(s));
      if (config_.accounts.back().name == "default")
        config_.defaultaccount = static_cast<int>(config_.accounts.size() - 1);
    }
    *out = std::move(config_);
    return 0;
  }

 private:
  std::string here() const { return path_ + ":" + std::to_string(line_) + ": "; }

  int fail(const std::string &what) {
    *error_ = here() + what;
    return -1;
  }

  // The row's value, checked as written, set again with its names in. A
  // name that is missing makes the account unusable (and a from unknown);
  // a later line of the row without one undoes that.
  std::string fillnames(size_t row, const std::string &value) {
    const Keyword &k = kKeywords[row];
    std::string full, missing;
    unsigned used = substitute(value, k.names, substitutions_, &full, &missing);
    config_.names |= used;
    std::string message = missing.empty() ? std::string() : here() + "'" + k.name + "' uses " + missing;
    markunusable(&current(), row, message);
    if (strcmp(k.name, kFrom) == 0)
      current().account.fromunknown = message;
    if (used == 0)
      return {};
    std::string why = k.set(full, &current().account);
    return why.empty() ? why : why + " after substitution";
  }

  State &current() { return currentaccount_ < 0 ? defaults_ : states_[currentaccount_]; }

  int handle(std::string_view l) {
    l = trim(l);
    if (l.empty() || l[0] == '#')
      return 0;
    size_t blank = l.find_first_of(" \t");
    std::string_view keyword = l.substr(0, blank);
    std::string_view raw = blank == std::string_view::npos ? std::string_view() : trim(l.substr(blank));
    // The value may be the password: made room for at once, so that it
    // is never copied as it grows, and wiped when it goes.
    Secret secret;
    std::string &value = secret.text();
    std::string why;
    value.reserve(raw.size());
    if (!unquote(raw, &value, &why))
      return fail(why);

    size_t row = 0;
    while (row < kRows && keyword != kKeywords[row].name)
      ++row;
    if (row == kRows)
      return fail("unknown keyword '" + shownunknown(keyword) + "'" + suggestion(keyword));
    const Keyword &k = kKeywords[row];
    if (keyword == "defaults") {
      if (!raw.empty())
        return fail("'defaults' takes no argument");
      currentaccount_ = -1;
      return 0;
    }
    if (keyword == "account")
      return account(value);

    sawsetting_ = true;
    switch (k.kind) {
      case Kind::kSetting:
        if (raw.empty() && !k.optional)
          return fail(std::string("'") + k.name + "' needs an argument");
        why = k.set(value, &current().account);
        if (why.empty() && k.names != nullptr)
          why = fillnames(row, value);
        if (!why.empty())
          return fail(why);
        if (keyword == "password")
          config_.holdspassword = true;
        if (k.unused)
          ignore(k.name);
        current().set[row] = true;
        break;
      case Kind::kUnsupported:
        if (k.fine != nullptr && raw.empty())
          return fail(std::string("'") + k.name + "' needs an argument");
        if (k.fine != nullptr && value == k.fine) {
          ignore(k.name);
          markunusable(&current(), row, std::string());
        } else {
          std::string what = k.fine != nullptr ? std::string(k.name) + " " + shown(value) : k.name;
          markunusable(&current(), row, here() + "'" + what + "' is not supported by send");
        }
        break;
      case Kind::kIgnored:
        ignore(k.name);
        break;
      case Kind::kStructure:
        break;
    }
    return 0;
  }

  void ignore(const char *name) {
    for (const std::string &s : config_.ignored)
      if (s == name)
        return;
    config_.ignored.push_back(name);
  }

  // NAME, or NAME : PARENT, PARENT...
  int account(const std::string &value) {
    std::string_view v = value;
    size_t colon = v.find(':');
    std::string name(trim(v.substr(0, colon)));
    if (name.empty())
      return fail("'account' needs a name");
    auto known = names_.find(name);
    if (known != names_.end())
      return fail("account " + shown(name) + " is already defined on line " +
                  std::to_string(states_[known->second].account.line));
    State state = defaults_;
    state.account.name = name;
    state.account.line = line_;
    if (colon != std::string_view::npos) {
      std::string_view rest = v.substr(colon + 1);
      for (;;) {
        size_t comma = rest.find(',');
        std::string parent(trim(rest.substr(0, comma)));
        if (parent.empty())
          return fail("missing account name");
        if (parent == name)
          return fail("account " + shown(name) + " inherits from itself");
        auto p = names_.find(parent);
        if (p == names_.end())
          return fail("unknown account " + shown(parent));
        inherit(states_[p->second], &state);
        if (comma == std::string_view::npos)
          break;
        rest = rest.substr(comma + 1);
      }
    }
    sawaccount_ = true;
    names_[name] = states_.size();
    states_.push_back(std::move(state));
    currentaccount_ = static_cast<long>(states_.size() - 1);
    return 0;
  }

  const std::string &path_;
  const Names &substitutions_;
  std::string *error_;
  Config config_;
  State defaults_;
  std::vector<State> states_;  // the accounts, in file order
  std::unordered_map<std::string, size_t> names_;
  long currentaccount_ = -1;   // -1: the defaults
  int line_ = 0;
  bool sawaccount_ = false, sawsetting_ = false;
};

// The whole of a file that opentrusted passed, st its fstat. The text is
// read into room made for it, so that no copy of a password is left in
// memory freed as it grows.
int readfile(const std::string &path, int fd, const struct stat &st, std::string *text, std::string *error) {
  const std::string toobig = path + ": larger than 1 MiB, too large for a configuration file";
  if (st.st_size > static_cast<off_t>(kMaxFile)) {
    *error = toobig;
    return -1;
  }
  text->reserve(static_cast<size_t>(st.st_size) + 1);
  int r = readupto(fd, kMaxFile, text);
  if (r < 0)
    *error = path + ": " + strerror(errno);
  else if (r == 0)  // it grew since fstat
    *error = toobig;
  return r > 0 ? 0 : -1;
}

Name username() {
  for (const char *variable : {"USER", "LOGNAME"}) {
    const char *v = getenv(variable);
    if (v != nullptr && v[0] != '\0')
      return {v, ""};
  }
  uid_t uid = geteuid();
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name[0] != '\0')
    return {found->pw_name, ""};
  return {"", "no login name for uid " + std::to_string(uid)};
}

Name hostname() {
  const char *v = getenv("HOSTNAME");
  if (v != nullptr && v[0] != '\0')
    return {v, ""};
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0)
    return {"", std::string("no host name: ") + strerror(errno)};
  buf[sizeof buf - 1] = '\0';
  if (buf[0] == '\0')
    return {"", "no host name"};
  return {buf, ""};
}

Name canonicalname(const Name &host) {
  if (host.text.empty())
    return host;
  struct addrinfo hints = {}, *found = nullptr;
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  Name out = host;
  if (getaddrinfo(host.text.c_str(), nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0')
      out.text = found->ai_canonname;
    freeaddrinfo(found);
  }
  return out;
}

constexpr char kMailnameFile[] = "/etc/mailname";

Name mailname() {
  const std::string file = kMailnameFile;
  UniqueFd fd(open(kMailnameFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::string text;
  if (fd.get() < 0 || readupto(fd.get(), 1024, &text) < 0)  // far more than a name's 255
    return {"", file + ": " + strerror(errno)};
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  if (text.empty())
    return {"", "the first line of " + file + " is empty"};
  return {text, ""};
}

}  // namespace

Config::~Config() = default;

int parseconfig(const std::string &path, const std::string &text, const Names &names, Config *config,
                std::string *error) {
  try {
    Parser parser(path, names, error);
    return parser.run(text, config);
  } catch (...) {  // bad_alloc: the module's callers do not use exceptions
    outofmemory(path, error);
    return -1;
  }
}

int readconfig(const std::string &path, Config *config, std::string *error) {
  guardsecrets();  // the file may hold a password: known only once it is read
  try {
    UniqueFd fd;
    struct stat st;
    if (opentrusted(path, false, &fd, &st, error) != 0)
      return -1;
    std::string text;
    int r = readfile(path, fd.get(), st, &text, error);
    fd.reset();
    if (r == 0) {
      // Parsed once to learn the names it uses, then with them: only those
      // are asked of the system (%C may wait on the resolver).
      Config plain;  // wiped with its passwords
      r = parseconfig(path, text, Names(), &plain, error);
      if (r == 0 && plain.names != 0)
        r = parseconfig(path, text, systemnames(plain.names), config, error);
      else if (r == 0)
        *config = std::move(plain);
    }
    explicit_bzero(text.data(), text.size());  // it may hold a password
    if (r == 0) {
      config->mode = static_cast<unsigned>(st.st_mode & 07777);
      config->uid = static_cast<unsigned>(st.st_uid);
    }
    return r;
  } catch (...) {
    outofmemory(path, error);
    return -1;
  }
}

const Account *chooseaccount(const Config &config, const std::string &sender, std::string *error) {
  try {
    const Account *chosen = nullptr;
    if (!sender.empty())
      for (const Account &a : config.accounts) {
        if (!a.fromunknown.empty()) {  // it might be the one
          *error = a.fromunknown;
          return nullptr;
        }
        if (frompattern(a.from) ? fnmatch(a.from.c_str(), sender.c_str(), FNM_CASEFOLD) == 0
                                : sameascii(a.from, sender)) {
          chosen = &a;
          break;
        }
      }
    if (chosen == nullptr && config.defaultaccount >= 0 &&
        static_cast<size_t>(config.defaultaccount) < config.accounts.size())
      chosen = &config.accounts[config.defaultaccount];
    if (chosen == nullptr) {
      if (sender.empty())
        *error = config.path + ": there is no default account";
      else
        *error = config.path + ": no account has from " + sender + " and there is no default account";
      return nullptr;
    }
    if (!chosen->unusable.empty()) {
      *error = chosen->unusable.front();
      return nullptr;
    }
    return chosen;
  } catch (...) {
    outofmemory(config.path, error);
    return nullptr;
  }
}

bool frompattern(const std::string &from) { return from.find_first_of("*?[") != std::string::npos; }

int ownsender(const Config &config, const Account &account, std::string *sender, std::string *error) {
  try {
    if (!frompattern(account.from)) {
      *sender = account.from;
      return 0;
    }
    *error = config.path + ": the from of account " + shown(account.name) + ", " + shown(account.from) +
             ", is a pattern, not a sender: give one with -f";
  } catch (...) {
    outofmemory(config.path, error);
  }
  return -1;
}

Names systemnames(unsigned which) {
  Names names;
  try {
    Name host = (which & (kNameHost | kNameCanonical)) != 0 ? hostname() : Name();
    if (which & kNameUser)
      names.user = username();
    if (which & kNameHost)
      names.host = host;
    if (which & kNameCanonical)
      names.canonical = canonicalname(host);
    if (which & kNameMailname)
      names.mailname = mailname();
  } catch (...) {  // bad_alloc
    names = Names();
    names.user.why = names.host.why = names.canonical.why = names.mailname.why = "out of memory";
  }
  return names;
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
