// The configuration file: keyword lines grouped into accounts that inherit
// from `defaults` and from earlier accounts.
#include "config.h"

#include <cerrno>
#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unordered_map>

#include "ascii.h"
#include "auth.h"
#include "files.h"
#include "keywords.h"
#include "texts.h"
#include "trust.h"

namespace {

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

// The defaults or an account while the file is read.
struct State {
  Account account;
  std::vector<bool> set = std::vector<bool>(kKeywords.size());  // rows of settings given here or inherited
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
  for (size_t row = 0; row < kKeywords.size(); ++row)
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
    l = trimmed(l);
    if (l.empty() || l[0] == '#')
      return 0;
    size_t blank = l.find_first_of(" \t");
    std::string_view keyword = l.substr(0, blank);
    std::string_view raw = blank == std::string_view::npos ? std::string_view() : trimmed(l.substr(blank));
    // The value may be the password: made room for at once, so that it
    // is never copied as it grows, and wiped when it goes.
    Secret secret;
    std::string &value = secret.text();
    std::string why;
    value.reserve(raw.size());
    if (!unquote(raw, &value, &why))
      return fail(why);

    size_t row = 0;
    while (row < kKeywords.size() && keyword != kKeywords[row].name)
      ++row;
    if (row == kKeywords.size())
      return fail(unknownkeyword(keyword));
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
        return setting(row, raw, value);
      case Kind::kUnsupported:
        return unsupported(row, raw, value);
      case Kind::kIgnored:
        ignore(k.name);
        break;
      case Kind::kStructure:
        break;
    }
    return 0;
  }

  // The setting of row, its value raw as written and value unquoted, into
  // the current account; 0, or -1 with the error.
  int setting(size_t row, std::string_view raw, const std::string &value) {
    const Keyword &k = kKeywords[row];
    if (raw.empty() && !k.optional)
      return fail(std::string("'") + k.name + "' needs an argument");
    std::string why = k.set(value, &current().account);
    if (why.empty() && k.names != nullptr)
      why = fillnames(row, value);
    if (!why.empty())
      return fail(why);
    if (std::string_view(k.name) == "password")
      config_.holdspassword = true;
    if (k.unused)
      ignore(k.name);
    current().set[row] = true;
    return 0;
  }

  // A keyword send does not support: ignored with the one value send
  // behaves as anyway, else the current account is unusable; 0, or -1 with
  // the error.
  int unsupported(size_t row, std::string_view raw, const std::string &value) {
    const Keyword &k = kKeywords[row];
    if (k.fine != nullptr && raw.empty())
      return fail(std::string("'") + k.name + "' needs an argument");
    if (k.fine != nullptr && value == k.fine) {
      ignore(k.name);
      markunusable(&current(), row, std::string());
    } else {
      std::string what = k.fine != nullptr ? std::string(k.name) + " " + shown(value) : k.name;
      markunusable(&current(), row, here() + "'" + what + "' is not supported by send");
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
    std::string name(trimmed(v.substr(0, colon)));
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
        std::string parent(trimmed(rest.substr(0, comma)));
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
    struct stat st;
    std::string text;
    int r = readtrusted(path, "a configuration file", &text, &st, error);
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

