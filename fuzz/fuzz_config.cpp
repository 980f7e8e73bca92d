// The configuration file through parseconfig, chooseaccount and ownsender.
#include <cctype>
#include <cstring>
#include <fnmatch.h>
#include <string>

#include "account.h"
#include "config.h"
#include "fuzzutil.h"

static bool sameascii(const std::string &a, const std::string &b) {
  if (a.size() != b.size())
    return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

static bool printable(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return false;
  return true;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string path = "fuzz.conf";
  std::string text(reinterpret_cast<const char *>(data), size);
  Names names;
  names.user.text = "joe";
  names.host.text = "alpha";
  names.canonical.text = "alpha.example.org";
  names.mailname.why = "/etc/mailname: No such file or directory";
  Config config;
  std::string error;
  if (parseconfig(path, text, names, &config, &error) != 0) {
    FUZZ_CHECK(error.compare(0, path.size() + 1, path + ":") == 0);
    FUZZ_CHECK(error.find('\n') == std::string::npos);
    return 0;
  }
  FUZZ_CHECK(config.path == path);
  FUZZ_CHECK(config.defaultaccount >= -1 && config.defaultaccount < static_cast<int>(config.accounts.size()));
  if (config.defaultaccount >= 0)
    FUZZ_CHECK(config.accounts[config.defaultaccount].name == "default");
  for (size_t i = 0; i < config.accounts.size(); ++i) {
    const Account &a = config.accounts[i];
    FUZZ_CHECK(!a.name.empty());
    FUZZ_CHECK(a.name != "default" || static_cast<int>(i) == config.defaultaccount);
    FUZZ_CHECK(a.port >= 0 && a.port <= 65535);
    FUZZ_CHECK(a.timeout >= -1);
    FUZZ_CHECK(a.host.size() <= 255 && a.domain.size() <= 255 && a.from.size() <= 255);
    FUZZ_CHECK(printable(a.host) && printable(a.domain) && printable(a.from));
    for (const std::string &u : a.unusable)
      FUZZ_CHECK(u.compare(0, path.size() + 1, path + ":") == 0);
    FUZZ_CHECK(a.fromunknown.empty() || a.fromunknown.compare(0, path.size() + 1, path + ":") == 0);
    for (size_t j = 0; j < i; ++j)
      FUZZ_CHECK(config.accounts[j].name != a.name);
  }
  for (size_t i = 0; i < config.ignored.size(); ++i)
    for (size_t j = 0; j < i; ++j)
      FUZZ_CHECK(config.ignored[i] != config.ignored[j]);

  // Choosing: by from, else the default; null always with a reason.
  std::string senders[] = {"", config.accounts.empty() ? "x@y" : config.accounts.back().from};
  for (const std::string &sender : senders) {
    error.clear();
    const Account *a = chooseaccount(config, sender, &error);
    if (a == nullptr) {
      FUZZ_CHECK(error.compare(0, path.size() + 1, path + ":") == 0);
      continue;
    }
    FUZZ_CHECK(a->unusable.empty() && a->fromunknown.empty());
    const Account *def = config.defaultaccount >= 0 ? &config.accounts[config.defaultaccount] : nullptr;
    bool matches = frompattern(a->from) ? fnmatch(a->from.c_str(), sender.c_str(), FNM_CASEFOLD) == 0
                                        : sameascii(a->from, sender);
    FUZZ_CHECK((!sender.empty() && matches) || a == def);
    std::string own;
    FUZZ_CHECK(ownsender(config, *a, &own, &error) == 0 ? own == a->from && !frompattern(own)
                                                         : frompattern(a->from) && error.find('\n') == std::string::npos);
  }
  return 0;
}
