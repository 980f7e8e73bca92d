// The OpenSSL module for the installed programs, found where it is installed
// relative to the program, as $ORIGIN would, or beside the program in a
// build tree: never through the environment.
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <dlfcn.h>
#include <string>
#include <unistd.h>
#if defined(__linux__)
#include <sys/auxv.h>
#endif

#include "crypto.h"

namespace {

// The directory of the running program, "" when it cannot be told.
std::string selfdir() {
  char path[PATH_MAX];
  std::string self;
  ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  if (n > 0 && static_cast<size_t>(n) < sizeof path)
    self.assign(path, static_cast<size_t>(n));
#if defined(__linux__)
  // Without /proc (a chroot, say): the name it was started by, resolved.
  const char *started = reinterpret_cast<const char *>(getauxval(AT_EXECFN));
  if (self.empty() && started != nullptr && realpath(started, path) != nullptr)
    self = path;
#endif
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

const SendCrypto *load() {
  std::string dir = selfdir();
  if (dir.empty()) {
    printf("TLS and AUTH are not available: the program cannot tell where it is, to find its module.\n");
    return nullptr;
  }
  // Only where the program itself is: whoever can write there can replace
  // the program anyway. Installed, only where it was installed; beside the
  // program only where there is no such place (a build tree).
  const std::string installeddir = dir + "/../" SEND_MODULEDIR, installed = installeddir + "/send-openssl.so";
  const std::string path = access(installeddir.c_str(), F_OK) == 0 ? installed : dir + "/send-openssl.so";
  std::string why;
  if (access(path.c_str(), F_OK) != 0) {
    why = "its module " + installed + " is not installed";
  } else if (void *module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {
    auto entry = reinterpret_cast<const SendCrypto *(*)()>(dlsym(module, "send_crypto"));
    const SendCrypto *api = entry != nullptr ? entry() : nullptr;
    if (api != nullptr && api->abi == kCryptoAbi)
      return api;
    why = path + " is not this version's";
  } else {
    const char *e = dlerror();
    why = e != nullptr ? e : path;
  }
  printf("TLS and AUTH are not available: %s.\n", why.c_str());
  return nullptr;
}

}  // namespace

const SendCrypto *crypto() {
  static const SendCrypto *api = load();
  return api;
}
