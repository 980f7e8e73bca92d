/*
 * Carries the stream's bytes over TLS by passing each call to the function table that crypto()
 * returns, along with the opaque session pointer that start obtained. Only start can construct the
 * object, and it does so after both the table and the session proved non-null, so the later calls
 * use the table unchecked. parsefingerprint stands apart and turns fingerprint text into the raw
 * bytes that the settings hold.
 */
#include "tls.h"

#include <cstdio>

#include "crypto.h"

TlsTransport::~TlsTransport() {
  if (const SendCrypto *c = crypto())
    c->tlsfree(session_);
}

std::unique_ptr<TlsTransport> TlsTransport::start(int fd, const TlsSettings &settings, const std::string &host,
                                                  int timeout_ms) {
  const SendCrypto *c = crypto();
  if (c == nullptr)
    return nullptr;
  SendTlsOptions o = {};
  // The options borrow pointers into settings, which must stay unchanged until tlsstart returns.
  o.trustfile = settings.trustfile.c_str();
  o.fingerprint = reinterpret_cast<const unsigned char *>(settings.fingerprint.data());
  o.fingerprintlen = settings.fingerprint.size();
  o.certcheck = settings.certcheck;
  o.certfile = settings.certfile.c_str();
  o.keyfile = settings.keyfile.c_str();
  o.hostoverride = settings.hostoverride.c_str();
  o.minversion = settings.minversion;
  // Takes references because the pointer returned points into the chosen string; a by-value copy
  // would leave it dangling.
  auto read = [](const std::string &name, const std::string &file) {
    return name.empty() ? file.c_str() : name.c_str();
  };
  o.trustread = read(settings.trustread, settings.trustfile);
  o.certread = read(settings.certread, settings.certfile);
  o.keyread = read(settings.keyread, settings.keyfile);
  void *session = c->tlsstart(fd, &o, host.c_str(), timeout_ms);
  if (session == nullptr)
    return nullptr;
  return std::unique_ptr<TlsTransport>(new TlsTransport(session));
}

long TlsTransport::read(char *buf, size_t len, int timeout_ms) {
  return crypto()->tlsread(session_, buf, len, timeout_ms);
}

long TlsTransport::write(const char *buf, size_t len, int timeout_ms) {
  return crypto()->tlswrite(session_, buf, len, timeout_ms);
}

bool TlsTransport::pending() const { return crypto()->tlspending(session_) != 0; }

std::string TlsTransport::description() const {
  char text[512];
  size_t n = crypto()->tlsdescribe(session_, text, sizeof text);
  // A count of 512 or more is cut to 511.
  return std::string(text, n < sizeof text ? n : sizeof text - 1);
}

void TlsTransport::shutdown(int timeout_ms) { crypto()->tlsshutdown(session_, timeout_ms); }

bool parsefingerprint(const std::string &text, std::string *raw) {
  // 32 pairs with 31 colons make 95 characters, without colons 64; the loop's text[i + 1] relies
  // on these exact lengths.
  bool colons = text.size() == 32 * 3 - 1;
  if (!colons && text.size() != 64)
    return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9')
      return c - '0';
    if (c >= 'a' && c <= 'f')
      return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
      return c - 'A' + 10;
    return -1;
  };
  // Gathered apart, so *raw is untouched on failure.
  std::string bytes;
  size_t step = colons ? 3 : 2;
  for (size_t i = 0; i < text.size(); i += step) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0 || (colons && i + 2 < text.size() && text[i + 2] != ':'))
      return false;
    // "AF" gives 10 * 16 + 15 = 175.
    bytes += static_cast<char>(hi * 16 + lo);
  }
  *raw = bytes;
  return true;
}
