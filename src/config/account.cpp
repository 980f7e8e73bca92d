/*
 * Picks the account a run sends with, by sender or by name, and works out the sender an account
 * supplies by itself. Matches are taken in file order and the first one wins. An account's
 * unusable lines count only once that account is picked. The results point into config's own list,
 * so they hold only while that list stays unchanged. Failures come back as null or -1 with the
 * reason in *error.
 */
#include "account.h"

#include <fnmatch.h>

#include "ascii.h"
#include "texts.h"

const Account *chooseaccount(const Config &config, const std::string &sender, std::string *error) {
  try {
    const Account *chosen = nullptr;
    if (!sender.empty())
      for (const Account &a : config.accounts) {
        // Tested before the match, so an account whose from is not known blocks later ones but not
        // earlier ones: if B matches and A is the unknown one, the order A, B fails and the order
        // B, A gives B.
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

// The account of that name, as chooseaccount would give it.
const Account *accountnamed(const Config &config, const std::string &name, std::string *error) {
  for (const Account &a : config.accounts) {
    if (a.name != name)
      continue;
    if (!a.unusable.empty()) {
      *error = a.unusable.front();
      return nullptr;
    }
    return &a;
  }
  *error = config.path + ": there is no account " + name;
  return nullptr;
}
