// The TLS module, send-openssl.so: its table of OpenSSL's parts (crypto.h),
// the one symbol it exports. No exception crosses the table.
#include "crypto.h"
#include "opensslsession.h"
#include "texts.h"
#include "transport.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <stringprep.h>
#include <string>
#include <sys/socket.h>
#include <utility>

namespace {

using tlsmodule::Session;
using tlsmodule::Settings;

// The C interface: a session is an opaque pointer to the program. No
// exception crosses it: what throws here is an allocation, so a failure
// that caught one is one for want of memory.
void *tlsstart(int fd, const SendTlsOptions *options, const char *host, int timeout_ms) noexcept {
  try {
    return tlsmodule::start(fd, Settings(*options), host, timeout_ms).release();
  } catch (...) {
    ERR_clear_error();
    fprintf(stderr, text::kTlsSetup, strerror(ENOMEM));
    errno = ENOMEM;
    return nullptr;
  }
}

// For a read or a write that threw: nothing more is sent on the session.
long lost(Session *s) {
  s->finished = true;
  ERR_clear_error();
  errno = ENOMEM;
  return -1;
}

long tlsread(void *session, char *buf, size_t len, int timeout_ms) noexcept {
  Session *s = static_cast<Session *>(session);
  if (len == 0)
    return 0;
  try {
    if (int code = std::exchange(s->deferred, SSL_ERROR_NONE))
      return s->failure(code, true);
    size_t done = 0;
    int code = s->run(Deadline(timeout_ms), [&] { return SSL_read_ex(s->ssl, buf, len, &done); });
    return code == SSL_ERROR_NONE ? static_cast<long>(done) : s->failure(code, true);
  } catch (...) {
    return lost(s);
  }
}

long tlswrite(void *session, const char *buf, size_t len, int timeout_ms) noexcept {
  Session *s = static_cast<Session *>(session);
  if (len == 0)
    return 0;
  if (s->deferred != SSL_ERROR_NONE) {
    errno = EPROTO;  // the read that follows says why
    return -1;
  }
  try {
    size_t done = 0;
    int code = s->run(Deadline(timeout_ms), [&] { return SSL_write_ex(s->ssl, buf, len, &done); });
    return code == SSL_ERROR_NONE ? static_cast<long>(done) : s->failure(code, false);
  } catch (...) {
    return lost(s);
  }
}

size_t tlsdescribe(void *session, char *buf, size_t cap) noexcept {
  const Session *s = static_cast<const Session *>(session);
  const char *version = SSL_get_version(s->ssl), *cipher = SSL_get_cipher_name(s->ssl);
  int n = 0;
  switch (s->check) {
    case Session::kVerified:
      n = snprintf(buf, cap, text::kTlsVerified, version, cipher, s->checked.c_str());
      break;
    case Session::kFingerprint:
      n = snprintf(buf, cap, text::kTlsMatched, version, cipher);
      break;
    case Session::kUnchecked:
      n = snprintf(buf, cap, text::kTlsUnchecked, version, cipher);
      break;
  }
  return n > 0 ? static_cast<size_t>(n) : 0;
}

int tlspending(void *session) noexcept {
  Session &s = *static_cast<Session *>(session);
  if (s.finished || s.deferred != SSL_ERROR_NONE)
    return 0;
  if (SSL_pending(s.ssl) > 0)
    return 1;
  // Bytes in the socket may be records that carry no text (a session
  // ticket, a key update): only reading them tells. Without any, nothing is
  // read, so an end of the stream is left for the next read to meet.
  char c;
  if (recv(s.link.fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0)
    return 0;
  ERR_clear_error();
  s.link.syserr = 0;
  size_t done = 0;
  int r = SSL_peek_ex(s.ssl, &c, 1, &done);  // the socket's reads never wait
  if (r == 1)
    return 1;
  int code = SSL_get_error(s.ssl, r);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    ERR_clear_error();
    return 0;
  }
  s.deferred = code;  // an alert, the end: no text, but the next read's news
  return 0;
}

void tlsshutdown(void *session, int timeout_ms) noexcept {
  Session &s = *static_cast<Session *>(session);
  if (s.finished)
    return;
  s.finished = true;
  // The relay's close_notify is not awaited: after the reply to QUIT
  // nothing it sends changes anything, and one that never sends it must
  // not hold the run.
  s.run(Deadline(timeout_ms), [&] {
    int r = SSL_shutdown(s.ssl);
    return r >= 0 ? 1 : r;  // 0: sent, the relay's not yet seen
  });
  ERR_clear_error();
}

void tlsfree(void *session) noexcept { delete static_cast<Session *>(session); }

// The SASL arithmetic.
int randombytes(unsigned char *out, size_t len) noexcept { return RAND_bytes(out, static_cast<int>(len)) == 1; }

int sha256(const unsigned char *data, size_t len, unsigned char *out) noexcept {
  return SHA256(data, len, out) != nullptr;
}

int hmacsha256(const unsigned char *key, size_t keylen, const unsigned char *data, size_t len,
               unsigned char *out) noexcept {
  unsigned int mdlen = 0;
  return HMAC(EVP_sha256(), key, static_cast<int>(keylen), data, len, out, &mdlen) != nullptr &&
         mdlen == SHA256_DIGEST_LENGTH;
}

int pbkdf2sha256(const char *password, size_t len, const unsigned char *salt, size_t saltlen, unsigned iterations,
                 unsigned char *out) noexcept {
  return PKCS5_PBKDF2_HMAC(password, static_cast<int>(len), salt, static_cast<int>(saltlen),
                           static_cast<int>(iterations), EVP_sha256(), SHA256_DIGEST_LENGTH, out) == 1;
}

int equal(const void *a, const void *b, size_t len) noexcept { return CRYPTO_memcmp(a, b, len) == 0; }

long saslprep(const char *in, size_t len, int stored, char *out, size_t cap) noexcept {
  // libidn takes NUL-terminated text; U+0000 is a control character anyway.
  if (memchr(in, '\0', len) != nullptr)
    return kSaslprepProhibited;
  if (cap <= len)
    return kSaslprepShort;
  memcpy(out, in, len);
  out[len] = '\0';
  int rc = stringprep(out, cap, stored ? STRINGPREP_NO_UNASSIGNED : Stringprep_profile_flags(0), stringprep_saslprep);
  if (rc == STRINGPREP_OK)
    return static_cast<long>(strlen(out));
  explicit_bzero(out, cap);
  switch (rc) {
    case STRINGPREP_TOO_SMALL_BUFFER:
      return kSaslprepShort;
    case STRINGPREP_CONTAINS_PROHIBITED:
    case STRINGPREP_BIDI_CONTAINS_PROHIBITED:
      return kSaslprepProhibited;
    case STRINGPREP_BIDI_BOTH_L_AND_RAL:
    case STRINGPREP_BIDI_LEADTRAIL_NOT_RAL:
      return kSaslprepBidi;
    case STRINGPREP_CONTAINS_UNASSIGNED:
      return kSaslprepUnassigned;
    case STRINGPREP_ICONV_ERROR:
      return kSaslprepNotUtf8;
    default:
      return kSaslprepFailed;
  }
}

const SendCrypto kCrypto = {
    sizeof(SendCrypto), SEND_CRYPTO_STAMP, tlsstart, tlsread, tlswrite, tlspending, tlsdescribe, tlsshutdown, tlsfree,
    randombytes, sha256, hmacsha256, pbkdf2sha256, equal, saslprep,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const SendCrypto *send_crypto(void) noexcept { return &kCrypto; }
