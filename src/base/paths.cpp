#include "paths.h"

#include <cerrno>
#include <cstdlib>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// $variable when it is set, else what under the state directory.
std::string statepath(const char *variable, const char *what) {
  const char *v = getenv(variable);
  if (v != nullptr && *v != '\0')
    return v;
  std::string state = xdgdir("XDG_STATE_HOME", ".local/state");
  return state.empty() ? "" : state + "/send/" + what;
}

}  // namespace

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

std::string userconfig() {
  std::string config = xdgdir("XDG_CONFIG_HOME", ".config");
  return config.empty() ? "" : config + "/send/config";
}

std::string defaultconfig() {
  std::string user = userconfig();
  if (!user.empty() && exists(user))
    return user;
  return exists(kSystemConfig) ? kSystemConfig : "";
}

std::string bagdir() { return statepath("BAGS", "bags"); }

std::string queuedir() { return statepath("QUEUE", "queue"); }

std::string absolutepath(const std::string &path) {
  char cwd[4096];
  if (path.empty() || path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr)
    return path;
  return std::string(cwd) + "/" + path;
}

bool makedirs(const std::string &path) {
  for (size_t at = 1; at <= path.size(); ++at) {
    if (at < path.size() && path[at] != '/')
      continue;
    std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
      return false;
  }
  return true;
}
