#include "aliases.h"

#include <cstring>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>
#include <utility>

#include "addrlist.h"
#include "ascii.h"
#include "files.h"
#include "texts.h"
#include "trust.h"

namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (char &c : out)
    c = static_cast<char>(lower(c));
  return out;
}

// Where a comment starts: a '#' at the start of the line or after a blank;
// one inside a word (a#b@example.org) belongs to the address.
size_t commentat(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i)
    if (line[i] == '#' && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t'))
      return i;
  return std::string_view::npos;
}

// A name as a recipient can give it: no @, no white space, no controls.
bool validname(std::string_view name) {
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '@' || u <= ' ' || u == 127)
      return false;
  }
  return true;
}

}  // namespace

int parsealiases(const std::string &path, const std::string &text, Aliases *aliases, std::string *error) {
  try {
    Aliases read;
    read.path = path;
    size_t pos = 0;
    for (int line = 1; pos < text.size(); ++line) {
      size_t lf = text.find('\n', pos);
      size_t end = lf == std::string::npos ? text.size() : lf;
      std::string_view l(text.data() + pos, end - pos);
      pos = lf == std::string::npos ? text.size() : lf + 1;
      l = trimmed(l.substr(0, commentat(l)), " \t\r");
      if (l.empty())
        continue;
      const std::string where = path + ":" + std::to_string(line) + ": ";
      size_t colon = l.find(':');
      if (colon == std::string_view::npos) {
        *error = where + "no ':' after the alias name";
        return -1;
      }
      std::string_view name = trimmed(l.substr(0, colon), " \t\r");
      if (name.empty()) {
        *error = where + "an alias without a name";
        return -1;
      }
      if (!validname(name)) {
        *error = where + "an alias name may not hold an @, white space or control characters";
        return -1;
      }
      std::string key = lowered(name);
      auto known = read.index.find(key);
      if (known != read.index.end()) {
        *error = where + shown(name) + " is given before, on line " + std::to_string(read.entries[known->second].line);
        return -1;
      }
      Alias alias;
      alias.name = name;
      alias.line = line;
      std::string why;
      if (parseaddresslist(l.substr(colon + 1), &alias.addresses, &why) != 0) {
        *error = where + why;
        return -1;
      }
      if (alias.addresses.empty()) {
        *error = where + shown(name) + " has no address";
        return -1;
      }
      if (key == "default")
        read.defaultalias = static_cast<int>(read.entries.size());
      read.index.emplace(std::move(key), read.entries.size());
      read.entries.push_back(std::move(alias));
    }
    *aliases = std::move(read);
    return 0;
  } catch (...) {
    outofmemory(path, error);
    return -1;
  }
}

int readaliases(const std::string &path, Aliases *aliases, std::string *error) {
  try {
    // Whoever can change it chooses where the mail goes (cron's to root).
    struct stat st;
    std::string text;
    if (readtrusted(path, "an aliases file", &text, &st, error) != 0)
      return -1;
    return parsealiases(path, text, aliases, error);
  } catch (...) {
    outofmemory(path, error);
    return -1;
  }
}

int expand(const Aliases &aliases, const std::string &recipient, std::vector<std::string> *out) {
  const size_t keep = out->size();
  try {
    auto find = [&](const std::string &name) -> long {
      if (name.find('@') != std::string::npos)
        return -1;
      auto it = aliases.index.find(lowered(name));
      return it == aliases.index.end() ? -1 : static_cast<long>(it->second);
    };
    long first = find(recipient);
    if (first < 0 && recipient.find('@') == std::string::npos)
      first = aliases.defaultalias;
    if (first < 0) {
      out->push_back(recipient);
      return 0;
    }
    // Each alias is expanded once, on a stack of our own (chains may be as
    // long as the file): an alias met again while it is being expanded
    // leads back to itself and stands for its own name; one met again
    // after that has given its addresses already.
    enum : unsigned char { kNew, kOpen, kDone };
    std::vector<unsigned char> state(aliases.entries.size(), kNew);
    struct Frame {
      size_t entry;
      size_t next;
    };
    std::vector<Frame> stack{{static_cast<size_t>(first), 0}};
    state[static_cast<size_t>(first)] = kOpen;
    std::unordered_set<std::string> given;
    while (!stack.empty()) {
      Frame &top = stack.back();
      const std::vector<std::string> &list = aliases.entries[top.entry].addresses;
      if (top.next == list.size()) {
        state[top.entry] = kDone;
        stack.pop_back();
        continue;
      }
      const std::string &address = list[top.next++];
      long e = find(address);
      if (e < 0 || state[static_cast<size_t>(e)] == kOpen) {
        if (given.insert(address).second)
          out->push_back(address);
      } else if (state[static_cast<size_t>(e)] == kNew) {
        state[static_cast<size_t>(e)] = kOpen;
        stack.push_back({static_cast<size_t>(e), 0});
      }
    }
    return 0;
  } catch (...) {
    out->erase(out->begin() + static_cast<std::ptrdiff_t>(keep), out->end());
    return -1;
  }
}
