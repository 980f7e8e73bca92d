// OpenSSL's part of the program, TLS and the SASL arithmetic, is a module
// of its own (send-openssl.so), loaded only by a run that needs it: loading
// libcrypto costs every run more than a short run takes otherwise. The
// interface is C, so no C++ object crosses it.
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
};

struct SendCrypto {
  int abi;  // kCryptoAbi
  // A verified TLS session on the connected socket fd, or null after one
  // line on standard error (see TlsTransport::start).
  void *(*tlsstart)(int fd, const SendTlsOptions *options, const char *host, int timeout_ms);
  long (*tlsread)(void *session, char *buf, size_t len, int timeout_ms);
  long (*tlswrite)(void *session, const char *buf, size_t len, int timeout_ms);
  int (*tlspending)(void *session);  // 1: text came and is not yet read (see TlsTransport::pending)
  size_t (*tlsdescribe)(void *session, char *buf, size_t cap);  // snprintf's count
  void (*tlsshutdown)(void *session, int timeout_ms);  // close_notify sent, the relay's not awaited
  void (*tlsfree)(void *session);
  // 1 on success, 0 on failure.
  int (*random)(unsigned char *out, size_t len);
  int (*sha256)(const unsigned char *data, size_t len, unsigned char *out);
  int (*hmacsha256)(const unsigned char *key, size_t keylen, const unsigned char *data, size_t len,
                    unsigned char *out);
  int (*pbkdf2sha256)(const char *password, size_t len, const unsigned char *salt, size_t saltlen,
                      unsigned iterations, unsigned char *out);
  // As EVP_EncodeBlock and EVP_DecodeBlock: the count written, -1 for bad input.
  int (*base64encode)(unsigned char *out, const unsigned char *in, int len);
  int (*base64decode)(unsigned char *out, const unsigned char *in, int len);
  int (*equal)(const void *a, const void *b, size_t len);  // in constant time
};

// The module's one export.
const SendCrypto *send_crypto(void);
}

inline constexpr int kCryptoAbi = 2;
inline constexpr size_t kSha256Size = 32;

// The module, loaded at the first call; null when it cannot be, after one
// line on standard output saying why (then null at every call).
const SendCrypto *crypto();
