#include "trust.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include "texts.h"

namespace {

// "NAME (uid N)", or "uid N" for a uid without a name; controls shown as '?'.
std::string ownername(uid_t uid) {
  std::string number = "uid " + std::to_string(uid);
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) != 0 || found == nullptr)
    return number;
  std::string name = found->pw_name;
  for (char &c : name)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
      c = '?';
  return name + " (" + number + ")";
}

unsigned modebits(const struct stat &st) { return static_cast<unsigned>(st.st_mode & 07777); }

bool trustedowner(uid_t uid) { return uid == geteuid() || uid == 0; }

// The directory part of a name: "." for a bare name, "/" for one under /.
std::string parent(const std::string &path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos)
    return ".";
  size_t end = path.find_last_not_of('/', slash);
  return end == std::string::npos ? "/" : path.substr(0, end + 1);
}

// Whoever may rename entries of the directory may put another file in the
// name's place: only its owner, when the sticky bit keeps others to their
// own entries.
std::string directoryfault(const std::string &path, const std::string &dir, const struct stat &st) {
  if (!trustedowner(st.st_uid))
    return formatted(text::kUntrustedDirectoryOwner, path.c_str(), dir.c_str(), ownername(st.st_uid).c_str(),
                     modebits(st));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0)
    return formatted(text::kUntrustedDirectoryWritable, path.c_str(), dir.c_str(), ownername(st.st_uid).c_str(),
                     modebits(st), dir.c_str());
  return {};
}

// The refusal for the directory dir of path, with *st its fstat; "" when it is fine.
std::string checkdirectory(const std::string &path, const std::string &dir, struct stat *st) {
#if defined(O_PATH)
  UniqueFd fd(open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));  // needs no right to read it
#else
  UniqueFd fd(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
  if (fd.get() < 0 || fstat(fd.get(), st) != 0)
    return path + ": its directory " + dir + ": " + strerror(errno);
  return directoryfault(path, dir, *st);
}

// Where the opened file really is: its name in /proc, else the name
// resolved (a link changed since then could lead elsewhere, but the file
// and the directory of its name are checked still); "" when unknown.
std::string realname(const std::string &path, int fd) {
  char link[32], buf[PATH_MAX];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = readlink(link, buf, sizeof buf - 1);
  if (n > 0 && buf[0] == '/')
    return std::string(buf, static_cast<size_t>(n));
  return realpath(path.c_str(), buf) != nullptr ? std::string(buf) : std::string();
}

std::string filefault(const std::string &path, const struct stat &st, bool secret) {
  if (S_ISDIR(st.st_mode))
    return path + ": " + strerror(EISDIR);
  if (!S_ISREG(st.st_mode))
    return path + ": not a regular file";
  if (!trustedowner(st.st_uid))
    return formatted(text::kUntrustedOwner, path.c_str(), ownername(st.st_uid).c_str(), modebits(st));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return formatted(text::kUntrustedWritable, path.c_str(), ownername(st.st_uid).c_str(), modebits(st),
                     path.c_str());
  return secret ? secretfault(path, "a private key", static_cast<unsigned>(st.st_uid), modebits(st)) : "";
}

}  // namespace

int opentrusted(const std::string &path, bool secret, UniqueFd *fd, struct stat *st, std::string *error) {
  try {
    fd->reset(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    if (fd->get() < 0 || fstat(fd->get(), st) != 0) {
      *error = path + ": " + strerror(errno);
      return -1;
    }
    *error = filefault(path, *st, secret);
    // The name's own directory, where a link can be swapped as a file can,
    // and the file's, where it leads elsewhere.
    struct stat dir;
    if (error->empty())
      *error = checkdirectory(path, parent(path), &dir);
    if (const std::string real = error->empty() ? realname(path, fd->get()) : ""; !real.empty())
      *error = checkdirectory(path, parent(real), &dir);
    if (error->empty())
      return 0;
  } catch (...) {  // bad_alloc
    outofmemory(path, error);
  }
  fd->reset();
  return -1;
}

std::string secretfault(const std::string &path, const char *what, unsigned uid, unsigned mode) {
  if ((mode & 077) == 0)
    return {};
  return formatted(text::kSecretFileMode, path.c_str(), what, ownername(uid).c_str(), mode, path.c_str());
}

int readtrusted(const std::string &path, const char *what, std::string *text, struct stat *st, std::string *error) {
  constexpr size_t kMaxFile = 1 << 20;  // such a file is a few lines
  UniqueFd fd;
  if (opentrusted(path, false, &fd, st, error) != 0)
    return -1;
  const std::string toobig = path + ": larger than 1 MiB, too large for " + what;
  if (st->st_size > static_cast<off_t>(kMaxFile)) {
    *error = toobig;
    return -1;
  }
  text->reserve(static_cast<size_t>(st->st_size) + 1);
  int r = readupto(fd.get(), kMaxFile, text);
  if (r < 0)
    *error = path + ": " + strerror(errno);
  else if (r == 0)  // it grew since fstat
    *error = toobig;
  return r > 0 ? 0 : -1;
}
