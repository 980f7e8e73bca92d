#include "aliases.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "testutil.h"

namespace {

using Addresses = std::vector<std::string>;

// One line per alias: "NAME:LINE=ADDRESS|ADDRESS", "*" after the line of
// the default.
std::string describe(const Aliases &a) {
  std::string out;
  for (size_t i = 0; i < a.entries.size(); ++i) {
    const Alias &e = a.entries[i];
    out += e.name + ":" + std::to_string(e.line) + (static_cast<int>(i) == a.defaultalias ? "*" : "") + "=";
    for (size_t j = 0; j < e.addresses.size(); ++j)
      out += (j ? "|" : "") + e.addresses[j];
    out += "\n";
  }
  return out;
}

std::string parsed(const std::string &text) {
  Aliases a;
  std::string error;
  if (parsealiases("al", text, &a, &error) != 0)
    return "error " + error;
  return describe(a);
}

Aliases make(const std::string &text) {
  Aliases a;
  std::string error;
  EXPECT_EQ(parsealiases("al", text, &a, &error), 0) << error;
  return a;
}

Addresses expanded(const Aliases &a, const std::string &recipient) {
  Addresses out;
  EXPECT_EQ(expand(a, recipient, &out), 0);
  return out;
}

}  // namespace

TEST(ParseAliases, Lines) {
  struct Case {
    const char *what;
    std::string text;
    std::string result;
  } cases[] = {
      {"the form of the submitter's manual", "local: someone@example.com, person@domain.example\n",
       "local:1=someone@example.com|person@domain.example\n"},
      {"comments, blank lines, CR LF, white space around",
       "# the aliases\r\n\r\n   \t\r\n  root :  admin@x.test   # the admin\r\n#postmaster: x@x.test\r\nops:ops@x.test",
       "root:4=admin@x.test\nops:6=ops@x.test\n"},
      {"default, in any case", "Default: me@x.test\n", "Default:1*=me@x.test\n"},
      {"an address list: quotes, comments, display names, empty elements",
       "team: \"a, b\"@x.test (two in one), Ops <ops@x.test>,, c@[192.0.2.1],\n",
       "team:1=\"a, b\"@x.test|ops@x.test|c@[192.0.2.1]\n"},
      {"names of other aliases, and case as written", "Root: Admin\nadmin: a@x.test\n",
       "Root:1=Admin\nadmin:2=a@x.test\n"},
      {"an empty file", "", ""},
      {"only comments", "# nothing\n#\n", ""},
      {"a # inside a word is no comment", "root: a#b@x.test, \"c#d\"@x.test # the end\n",
       "root:1=a#b@x.test|c#d@x.test\n"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parsed(c.text), c.result) << c.what;
}

TEST(ParseAliases, ErrorsNameTheLine) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"# first\nroot admin@x.test\n", "al:2: no ':' after the alias name"},
      {"  : a@x.test\n", "al:1: an alias without a name"},
      {"a@x.test: b@x.test\n", "al:1: an alias name may not hold an @, white space or control characters"},
      {"two words: b@x.test\n", "al:1: an alias name may not hold an @, white space or control characters"},
      {"root: a@x.test\n\nROOT: b@x.test\n", "al:3: ROOT is given before, on line 1"},
      {"root:\n", "al:1: root has no address"},
      {"root: (nobody) , \n", "al:1: root has no address"},
      {"root: <a@x.test\n", "al:1: a < without its closing >"},
      {"root: a@x.test b@x.test\n", "al:1: no comma after an address"},
      // A comment starts at a # after a blank, quoted or not.
      {"root: \"a #b\"@x.test\n", "al:1: a quoted string without its closing quote"},
      {std::string(1000, 'n') + ": a@x.test\n" + std::string(1000, 'N') + ": b@x.test\n",
       "al:2: " + std::string(64, 'N') + "... is given before, on line 1"},
  };
  for (const Case &c : cases)
    EXPECT_EQ(parsed(c.text), "error " + c.error) << c.text;
}

TEST(ExpandAlias, Table) {
  const Aliases a = make(
      "root: admin\n"
      "admin: alice@x.test, \"bob smith\"@x.test\n"
      "postmaster: root, pm@x.test\n"
      "ops: Ops Team <ops@x.test>, admin, alice@x.test, ROOT\n"
      "loop1: loop2, l1@x.test\n"
      "loop2: loop1\n"
      "self: self, me@x.test\n"
      "chain: unlisted\n"
      "default: catchall@x.test, root, nobody\n");
  const Aliases none = make("root: admin@x.test\n");
  struct Case {
    const Aliases *aliases;
    std::string recipient;
    Addresses addresses;
  } cases[] = {
      {&a, "someone@x.test", {"someone@x.test"}},
      {&a, "root@x.test", {"root@x.test"}},  // an address is never looked up
      {&a, "admin", {"alice@x.test", "\"bob smith\"@x.test"}},
      {&a, "root", {"alice@x.test", "\"bob smith\"@x.test"}},
      {&a, "ROOT", {"alice@x.test", "\"bob smith\"@x.test"}},
      {&a, "postmaster", {"alice@x.test", "\"bob smith\"@x.test", "pm@x.test"}},
      // Each address once, each alias expanded once.
      {&a, "ops", {"ops@x.test", "alice@x.test", "\"bob smith\"@x.test"}},
      // A name that leads back to itself is its own mailbox.
      {&a, "loop1", {"loop1", "l1@x.test"}},
      {&a, "loop2", {"loop2", "l1@x.test"}},
      {&a, "self", {"self", "me@x.test"}},
      // Not listed: by default at the top, kept as it is further down.
      {&a, "chain", {"unlisted"}},
      {&a, "stranger", {"catchall@x.test", "alice@x.test", "\"bob smith\"@x.test", "nobody"}},
      {&a, "default", {"catchall@x.test", "alice@x.test", "\"bob smith\"@x.test", "nobody"}},
      {&none, "stranger", {"stranger"}},
      {&none, "Root", {"admin@x.test"}},
  };
  for (const Case &c : cases)
    EXPECT_EQ(expanded(*c.aliases, c.recipient), c.addresses) << c.recipient;

  Addresses out{"first@x.test"};
  EXPECT_EQ(expand(a, "root", &out), 0);
  EXPECT_EQ(out, (Addresses{"first@x.test", "alice@x.test", "\"bob smith\"@x.test"}));
}

// A chain as long as a file can hold, and names that double at every
// step: neither a deep recursion nor an output that grows past the file.
TEST(ExpandAlias, LongChainsAndDoublingNames) {
  std::string chain, doubling;
  for (int i = 0; i < 50000; ++i)
    chain += "c" + std::to_string(i) + ": c" + std::to_string(i + 1) + "\n";
  chain += "c50000: end@x.test\n";
  EXPECT_EQ(expanded(make(chain), "c0"), Addresses{"end@x.test"});

  for (int i = 0; i < 64; ++i)
    doubling += "d" + std::to_string(i) + ": d" + std::to_string(i + 1) + ", d" + std::to_string(i + 1) + "\n";
  doubling += "d64: a@x.test, b@x.test\n";
  EXPECT_EQ(expanded(make(doubling), "d0"), (Addresses{"a@x.test", "b@x.test"}));
}

TEST(ReadAliases, TheFile) {
  TempDir dir;
  const std::string path = dir.path + "/aliases";
  {
    std::ofstream(path) << "# mine\nroot: me@x.test\ndefault: me@x.test\n";
  }
  Aliases a;
  std::string error;
  ASSERT_EQ(readaliases(path, &a, &error), 0) << error;
  EXPECT_EQ(a.path, path);
  EXPECT_EQ(describe(a), "root:2=me@x.test\ndefault:3*=me@x.test\n");

  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {dir.path + "/missing", dir.path + "/missing: No such file or directory"},
      {dir.path, dir.path + ": Is a directory"},
      {dir.path + "/fifo", dir.path + "/fifo: not a regular file"},
      {dir.path + "/big", dir.path + "/big: larger than 1 MiB, too large for an aliases file"},
      {dir.path + "/bad", dir.path + "/bad:3: no ':' after the alias name"},
  };
  ASSERT_EQ(mkfifo((dir.path + "/fifo").c_str(), 0600), 0);
  {
    std::ofstream(dir.path + "/big") << std::string((1 << 20) + 1, '#');
    std::ofstream(dir.path + "/bad") << "root: me@x.test\n\nroot me@x.test\n";
  }
  for (const Case &c : cases) {
    Aliases kept = make("old: o@x.test\n");
    EXPECT_EQ(readaliases(c.path, &kept, &error), -1) << c.path;
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(describe(kept), "old:1=o@x.test\n") << c.path;
  }
}
