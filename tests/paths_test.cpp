// Where a user's own files are, whatever the environment holds: cron gives
// no HOME, and the password entry's home is taken then.
#include <gtest/gtest.h>

#include <cstdlib>
#include <initializer_list>
#include <pwd.h>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "paths.h"
#include "queuedirs.h"
#include "sendmailfiles.h"

namespace {

// The variables as a case sets them (null: unset), put back afterwards.
class Environment {
 public:
  Environment(std::initializer_list<std::pair<const char *, const char *>> vars) {
    for (const auto &[name, value] : vars) {
      const char *old = getenv(name);
      saved_.push_back({name, old != nullptr, old != nullptr ? old : ""});
      if (value != nullptr)
        setenv(name, value, 1);
      else
        unsetenv(name);
    }
  }
  ~Environment() {
    for (const Saved &s : saved_) {
      if (s.set)
        setenv(s.name, s.value.c_str(), 1);
      else
        unsetenv(s.name);
    }
  }

 private:
  struct Saved {
    const char *name;
    bool set;
    std::string value;
  };
  std::vector<Saved> saved_;
};

TEST(Paths, OneRuleForTheHomeTheNoticesAndTheQueue) {
  const passwd *pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  std::string entry = pw->pw_dir;
  ASSERT_EQ(entry[0], '/');
  const struct {
    const char *home, *state, *queue, *bags;
    std::string want_home, want_queue, want_bags;
  } cases[] = {
      // As cron runs the mailer: no HOME, no XDG variable.
      {nullptr, nullptr, nullptr, nullptr, entry, entry + "/.local/state/send/queue",
       entry + "/.local/state/send/bags"},
      {"", nullptr, nullptr, nullptr, entry, entry + "/.local/state/send/queue", entry + "/.local/state/send/bags"},
      {"/home/u", nullptr, nullptr, nullptr, "/home/u", "/home/u/.local/state/send/queue",
       "/home/u/.local/state/send/bags"},
      // A relative HOME names no place: nothing, not the password entry's.
      {"home/u", nullptr, nullptr, nullptr, "", "", ""},
      {nullptr, "/s", nullptr, nullptr, entry, "/s/send/queue", "/s/send/bags"},
      {"/home/u", "relative", nullptr, nullptr, "/home/u", "/home/u/.local/state/send/queue",
       "/home/u/.local/state/send/bags"},
      {"home/u", "/s", "/q", "/b", "", "/q", "/b"},
  };
  for (const auto &c : cases) {
    Environment env{{"HOME", c.home}, {"XDG_STATE_HOME", c.state}, {"QUEUE", c.queue}, {"BAGS", c.bags}};
    std::string label = std::string(c.home ? c.home : "(unset)") + " " + (c.state ? c.state : "(unset)");
    EXPECT_EQ(homedir(), c.want_home) << label;
    EXPECT_EQ(queuedir(), c.want_queue) << label;
    EXPECT_EQ(bagdir(), c.want_bags) << label;
  }
}

}  // namespace
