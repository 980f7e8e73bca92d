// Test-only stand-ins for the OpenSSL module, as one left from another
// version would be: a table of another build (OTHER_BUILD) or one entry
// longer (OTHER_SIZE). Nothing in them is ever called.
#include <cstring>

#include "crypto.h"

namespace {

struct Longer {
  SendCrypto table;
  void (*more)();
};

const Longer kLonger = [] {
  Longer l = {};
#if defined(OTHER_BUILD)
  l.table.size = sizeof(SendCrypto);
  memcpy(l.table.stamp, "send 0.9.0 0123456789abcdef", sizeof "send 0.9.0 0123456789abcdef");
#elif defined(OTHER_SIZE)
  l.table.size = sizeof(Longer);
  memcpy(l.table.stamp, kCryptoStamp, sizeof kCryptoStamp);
#endif
  return l;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) const SendCrypto *send_crypto(void) noexcept {
  return &kLonger.table;
}
