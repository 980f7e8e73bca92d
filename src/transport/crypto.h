// OpenSSL's part of the program, TLS and the SASL arithmetic, is a module
// of its own (send-openssl.so), loaded only by a run that needs it: loading
// libcrypto costs every run more than a short run takes otherwise. The
// interface is C, so no C++ object crosses it, and no exception either:
// each entry is noexcept, and fails instead.
#pragma once

#include <cstddef>

extern "C" {

struct SendTlsOptions {
  const char *trustfile;  // "": the system's trusted CAs
  const unsigned char *fingerprint;  // SHA-256 of the relay's certificate, or null
  size_t fingerprintlen;
  int certcheck;
  const char *certfile, *keyfile, *hostoverride;  // "" for none
  int minversion;  // 12 or 13
  // What to open for the three files: names that lead to them (the
  // names above are for the messages).
  const char *trustread, *certread, *keyread;
};

struct SendCrypto {
  // Its build's, checked before anything else is used: a module whose table
  // is of another size or of another build is not taken.
  size_t size;     // sizeof(SendCrypto)
  char stamp[64];  // kCryptoStamp
  // A verified TLS session on the connected socket fd, or null after one
  // line on standard error (see TlsTransport::start).
  void *(*tlsstart)(int fd, const SendTlsOptions *options, const char *host, int timeout_ms) noexcept;
  long (*tlsread)(void *session, char *buf, size_t len, int timeout_ms) noexcept;
  long (*tlswrite)(void *session, const char *buf, size_t len, int timeout_ms) noexcept;
  int (*tlspending)(void *session) noexcept;  // 1: text came and is not yet read (see TlsTransport::pending)
  size_t (*tlsdescribe)(void *session, char *buf, size_t cap) noexcept;  // snprintf's count
  void (*tlsshutdown)(void *session, int timeout_ms) noexcept;  // close_notify sent, the relay's not awaited
  void (*tlsfree)(void *session) noexcept;
  // 1 on success, 0 on failure.
  int (*random)(unsigned char *out, size_t len) noexcept;
  int (*sha256)(const unsigned char *data, size_t len, unsigned char *out) noexcept;
  int (*hmacsha256)(const unsigned char *key, size_t keylen, const unsigned char *data, size_t len,
                    unsigned char *out) noexcept;
  int (*pbkdf2sha256)(const char *password, size_t len, const unsigned char *salt, size_t saltlen,
                      unsigned iterations, unsigned char *out) noexcept;
  int (*equal)(const void *a, const void *b, size_t len) noexcept;  // in constant time
  // SASLprep (RFC 4013) of the UTF-8 text in[0, len) into out, cap bytes
  // with the NUL: its length, or a kSaslprep reason (kSaslprepShort: again
  // with more room). A stored string (stored 1) may not hold unassigned
  // code points; a query may.
  long (*saslprep)(const char *in, size_t len, int stored, char *out, size_t cap) noexcept;
};

// The module's one export.
const SendCrypto *send_crypto(void) noexcept;
}

// The version and a digest of this interface, from the build (CMakeLists.txt).
inline constexpr char kCryptoStamp[] = SEND_CRYPTO_STAMP;
static_assert(sizeof kCryptoStamp <= sizeof SendCrypto::stamp);
inline constexpr size_t kSha256Size = 32;
inline constexpr long kSaslprepShort = -1, kSaslprepProhibited = -2, kSaslprepBidi = -3, kSaslprepUnassigned = -4,
                      kSaslprepNotUtf8 = -5, kSaslprepFailed = -6;

// The module, loaded at the first call; null when it cannot be, after one
// line on standard output saying why (then null at every call).
const SendCrypto *crypto();
