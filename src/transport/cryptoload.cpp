// The OpenSSL module for the installed programs, found where it is installed
// relative to the program, as $ORIGIN would, or beside the program in a
// build tree: never through the environment. Loaded only when it is the
// program's own: its file and directory root's or the program owner's (root's
// alone in a set-id run) and writable by no one else.
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif

#include "crypto.h"
#include "files.h"
#include "texts.h"

namespace {

constexpr char kModule[] = "send-openssl.so";

// The running program's file, "" when it cannot be told.
std::string self() {
  char path[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n > 0 && static_cast<size_t>(n) < sizeof path)
    return std::string(path, static_cast<size_t>(n));
#if defined(__linux__)
  // Without /proc (a chroot, say): the name it was started by, resolved.
  const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  if (started != nullptr && realpath(started, path) != nullptr)
    return path;
#endif
  return "";
}

// Whether the program runs with more rights than its caller gave it.
bool setid() {
#if defined(__linux__)
  return getauxval(AT_SECURE) != 0;
#else
  return getuid() != geteuid() || getgid() != getegid();
#endif
}

// Why the module's file or directory, name, is not to be trusted; "" when it
// is. Apart from opentrusted (trust.h) on purpose: code that runs as the
// program is trusted for who installed the program, not for who runs it
// (the caller's own module would do in a set-id run), and no directory
// others may write, sticky or not, may hold it.
std::string untrusted(const std::string &name, const struct stat &st, uid_t owner, bool secure) {
  char text[96] = "";
  if (st.st_uid != 0 && secure)
    snprintf(text, sizeof text, text::kModuleNotRoots, static_cast<unsigned>(st.st_uid));
  else if (st.st_uid != 0 && st.st_uid != owner)
    snprintf(text, sizeof text, text::kModuleNotOwners,
             static_cast<unsigned>(st.st_uid));
  else if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    snprintf(text, sizeof text, text::kModuleWritable,
             static_cast<unsigned>(st.st_mode & 07777));
  return text[0] != '\0' ? name + text : "";
}

// dlopen takes a name, not a descriptor, and the name must lead to the file
// that was checked. With /proc, the descriptor's own name there does,
// whatever happens to the directories since. Without it, the name in the
// checked directory, made the working directory for the call (the program
// has one thread when it loads the module), so that no directory above it
// can be swapped in between: the entry itself only root or the program's
// owner can change, whom the check trusts already. Null with *why set on
// failure, the loader's reason told of path.
void *dlopenfd(int dirfd, int fd, const struct stat &st, const std::string &path, std::string *why) {
  char name[32];
  snprintf(name, sizeof name, "/proc/self/fd/%d", fd);
  struct stat seen;
  void *module = nullptr;
  if (stat(name, &seen) == 0 && seen.st_dev == st.st_dev && seen.st_ino == st.st_ino) {
    module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  } else {
    snprintf(name, sizeof name, "./%s", kModule);
#if defined(O_PATH)
    UniqueFd here(open(".", O_PATH | O_DIRECTORY | O_CLOEXEC));  // needs no right to read it
#else
    UniqueFd here(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
#endif
    // Going back is tried first: the run must not go on elsewhere.
    if (here.get() < 0 || fchdir(here.get()) != 0 || fchdir(dirfd) != 0) {
      *why = path + " cannot be loaded without /proc: " + strerror(errno);
      return nullptr;
    }
    module = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (fchdir(here.get()) != 0) {
      *why = std::string("cannot return to the working directory: ") + strerror(errno);
      return nullptr;
    }
  }
  if (module == nullptr) {
    const char *e = dlerror();
    *why = e != nullptr ? e : "dlopen failed";
    if (why->compare(0, strlen(name), name) == 0)
      why->replace(0, strlen(name), path);
  }
  return module;
}

// Whether the file (of size bytes) holds all that its ELF headers say it
// does: the loader maps the segments whatever the file's length, and a
// page past its end is a SIGBUS at the first touch. Whatever is not an ELF
// file of this machine's class the loader refuses by itself.
bool whole(int fd, off_t size) {
  ElfW(Ehdr) eh = {};
  ssize_t n = pread(fd, &eh, sizeof eh, 0);
  if (n < static_cast<ssize_t>(SELFMAG) || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != (sizeof(void *) == 8 ? ELFCLASS64 : ELFCLASS32))
    return true;
  if (n != static_cast<ssize_t>(sizeof eh))
    return false;
  if (eh.e_phentsize != sizeof(ElfW(Phdr)))
    return true;
  const unsigned long long length = static_cast<unsigned long long>(size);
  // No product overflows: its terms are 16-bit, or count is 1.
  auto within = [length](unsigned long long offset, unsigned long long count, unsigned long long each) {
    return offset <= length && count * each <= length - offset;
  };
  if (!within(eh.e_phoff, eh.e_phnum, sizeof(ElfW(Phdr))) ||
      (eh.e_shoff != 0 && !within(eh.e_shoff, eh.e_shnum, eh.e_shentsize)))
    return false;
  for (unsigned i = 0; i < eh.e_phnum; i++) {
    ElfW(Phdr) ph;
    if (pread(fd, &ph, sizeof ph, static_cast<off_t>(eh.e_phoff + i * sizeof ph)) != static_cast<ssize_t>(sizeof ph))
      return false;
    if (ph.p_type == PT_LOAD && !within(ph.p_offset, 1, ph.p_filesz))
      return false;
  }
  return true;
}

// The module in the directory dirfd, as path (installed: where it would be
// installed): its table, or null with *why set.
const SendCrypto *take(int dirfd, const std::string &path, const std::string &installed, uid_t owner, bool secure,
                       std::string *why) {
  // Opened once, checked and loaded as that same file.
  UniqueFd fd(openat(dirfd, kModule, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd.get() < 0 && errno == ENOENT) {
    *why = "its module " + installed + " is not installed";
    return nullptr;
  }
  if (fd.get() < 0 && errno == ELOOP) {
    *why = path + " is a symbolic link";
    return nullptr;
  }
  if (fd.get() < 0 || fstat(fd.get(), &st) != 0) {
    *why = path + ": " + strerror(errno);
    return nullptr;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = path + " is not a regular file";
    return nullptr;
  }
  if (*why = untrusted(path, st, owner, secure); !why->empty())
    return nullptr;
  if (!whole(fd.get(), st.st_size)) {
    *why = path + " is cut short";
    return nullptr;
  }
  void *module = dlopenfd(dirfd, fd.get(), st, path, why);
  if (module == nullptr)
    return nullptr;
  auto entry = reinterpret_cast<const SendCrypto *(*)()>(dlsym(module, "send_crypto"));
  const SendCrypto *api = entry != nullptr ? entry() : nullptr;
  // The size first: a table of another layout may be shorter than the stamp's end.
  if (api != nullptr && api->size == sizeof(SendCrypto) && strncmp(api->stamp, kCryptoStamp, sizeof api->stamp) == 0)
    return api;
  *why = path + " is not this version's";
  return nullptr;
}

const SendCrypto *load() {
  const std::string program = self();
  size_t slash = program.rfind('/');
  if (slash == std::string::npos) {
    printf(text::kModuleUnplaced);
    return nullptr;
  }
  const bool secure = setid();
  struct stat st;
  const uid_t owner = stat(program.c_str(), &st) == 0 ? st.st_uid : 0;
  // Only where the program itself is: whoever can write there can replace
  // the program anyway. Installed, only where it was installed; beside the
  // program only where there is no such place (a build tree).
  const std::string dir = program.substr(0, slash), installeddir = dir + "/../" SEND_MODULEDIR;
  std::string where = installeddir;
  UniqueFd dirfd(open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dirfd.get() < 0 && (errno == ENOENT || errno == ENOTDIR)) {
    where = dir;
    dirfd.reset(open(where.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  std::string why;
  const SendCrypto *api = nullptr;
  if (dirfd.get() < 0 || fstat(dirfd.get(), &st) != 0)
    why = where + ": " + strerror(errno);
  else if (why = untrusted(where, st, owner, secure); why.empty())
    api = take(dirfd.get(), where + "/" + kModule, installeddir + "/" + kModule, owner, secure, &why);
  if (api == nullptr)
    printf(text::kModuleUnavailable, why.c_str());
  return api;
}

}  // namespace

const SendCrypto *crypto() {
  static const SendCrypto *api = load();
  return api;
}
