// The OpenSSL module for the installed programs, found beside the program
// (a build tree) or where it is installed relative to it, as $ORIGIN
// would: never through the environment.
#include <cstdio>
#include <dlfcn.h>
#include <string>
#include <unistd.h>

#include "crypto.h"

namespace {

// The directory of the running program, "" when it cannot be told.
std::string selfdir() {
  char path[4096];
  ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  if (n <= 0)
    return "";
  std::string self(path, static_cast<size_t>(n));
  size_t slash = self.rfind('/');
  return slash == std::string::npos ? "" : self.substr(0, slash);
}

const SendCrypto *load() {
  std::string dir = selfdir();
  std::string tried[3];
  int count = 0;
  if (!dir.empty()) {
    tried[count++] = dir + "/send-openssl.so";
    tried[count++] = dir + "/../" SEND_MODULEDIR "/send-openssl.so";
  }
  tried[count++] = SEND_FULL_MODULEDIR "/send-openssl.so";
  std::string why;
  for (int i = 0; i < count; ++i) {
    if (access(tried[i].c_str(), F_OK) != 0)
      continue;
    void *module = dlopen(tried[i].c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
      const char *e = dlerror();
      why = e != nullptr ? e : tried[i];
      break;
    }
    auto entry = reinterpret_cast<const SendCrypto *(*)()>(dlsym(module, "send_crypto"));
    const SendCrypto *api = entry != nullptr ? entry() : nullptr;
    if (api != nullptr && api->abi == kCryptoAbi)
      return api;
    why = tried[i] + " is not this version's";
    break;
  }
  if (why.empty())
    why = "its module " + tried[count - 1] + " is not installed";
  printf("TLS and AUTH are not available: %s.\n", why.c_str());
  return nullptr;
}

}  // namespace

const SendCrypto *crypto() {
  static const SendCrypto *api = load();
  return api;
}
