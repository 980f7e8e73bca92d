// Test-only: a run of send by the user 12345 records, as it starts, what
// its descriptors 0, 1, 2 and 9 are ("none" for one closed, the part of a
// pipe's or socket's name before its colon), one a line, then its ids and
// groups as /proc/self/status has them, in $HOME/fds.
// Listed in /etc/ld.so.preload by the end-to-end tests, which then look at
// what a run of hers that root started was given.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

__attribute__((constructor)) void record() {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  const char *home = getenv("HOME");
  if (getuid() != 12345 || n <= 0 || home == nullptr)
    return;
  exe[n] = '\0';
  const char *base = strrchr(exe, '/');
  if (base == nullptr || strcmp(base + 1, "send") != 0)
    return;
  std::string lines;
  for (int fd : {0, 1, 2, 9}) {
    char link[64], to[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t m = readlink(link, to, sizeof to - 1);
    std::string what = m > 0 ? std::string(to, static_cast<size_t>(m)) : "none";
    lines += what.substr(0, what.find(':')) + "\n";
  }
  char status[8192];
  int in = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  ssize_t got = in >= 0 ? read(in, status, sizeof status - 1) : -1;
  if (in >= 0)
    close(in);
  status[got > 0 ? got : 0] = '\0';
  for (const char *key : {"Uid:", "Gid:", "Groups:"}) {
    const char *at = strstr(status, key);
    const char *end = at != nullptr ? strchr(at, '\n') : nullptr;
    if (end != nullptr)
      lines += std::string(at, end) + "\n";
  }
  int out = open((std::string(home) + "/fds").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out >= 0) {
    [[maybe_unused]] ssize_t w = write(out, lines.data(), lines.size());
    close(out);
  }
}

}  // namespace
