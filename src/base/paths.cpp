#include "paths.h"

#include <cstdlib>
#include <pwd.h>
#include <unistd.h>

std::string homedir() {
  const char *h = getenv("HOME");
  std::string home;
  if (h != nullptr && *h != '\0') {
    home = h;
  } else {
    const passwd *pw = getpwuid(geteuid());
    if (pw != nullptr && pw->pw_dir != nullptr)
      home = pw->pw_dir;
  }
  return !home.empty() && home[0] == '/' ? home : "";
}

std::string xdgdir(const char *variable, const char *fallback) {
  const char *v = getenv(variable);
  if (v != nullptr && v[0] == '/')
    return v;
  std::string h = homedir();
  return h.empty() ? "" : h + "/" + fallback;
}
