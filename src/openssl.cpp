#include "crypto.h"
#include "texts.h"
#include "transport.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <stringprep.h>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <time.h>
#include <utility>

namespace {

// The first system error of an operation on the socket: OpenSSL's own
// calls (an alert after a failure) may change errno before it is asked.
struct Link {
  int fd = -1;
  int syserr = 0;
};

int bioread(BIO *bio, char *buf, size_t len, size_t *done) {
  Link *link = static_cast<Link *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  // MSG_DONTWAIT: the caller's socket stays blocking, the waiting is ours.
  long r = recv(link->fd, buf, len, MSG_DONTWAIT);
  if (r > 0) {
    quickack(link->fd);
    *done = static_cast<size_t>(r);
    return 1;
  }
  if (r == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // how the record layer tells EOF from an error
    return 0;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    BIO_set_retry_read(bio);
  else if (link->syserr == 0)
    link->syserr = errno;
  return 0;
}

int biowrite(BIO *bio, const char *buf, size_t len, size_t *done) {
  Link *link = static_cast<Link *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  // MSG_NOSIGNAL: a relay that hung up gives EPIPE, never a SIGPIPE.
  long r = send(link->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r >= 0) {
    *done = static_cast<size_t>(r);
    return 1;
  }
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
    BIO_set_retry_write(bio);
  else if (link->syserr == 0)
    link->syserr = errno;
  return 0;
}

long bioctrl(BIO *bio, int cmd, long, void *) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
      return static_cast<Link *>(BIO_get_data(bio))->fd;
    default:
      return 0;
  }
}

// One method for the process: BIO type indexes are a small finite pool.
const BIO_METHOD *biomethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "send socket");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, bioread);
      BIO_meth_set_write_ex(m, biowrite);
      BIO_meth_set_ctrl(m, bioctrl);
    }
    return m;
  }();
  return method;
}

// OpenSSL's reason for the oldest error in the thread's queue, which then
// is emptied; "unknown error" when there is none.
std::string reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0)
    return "unknown error";
  if (ERR_SYSTEM_ERROR(e))
    return strerror(ERR_GET_REASON(e));  // else "error:80000002:system library::..."
  if (const char *text = ERR_reason_error_string(e))
    return text;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool iseof(unsigned long e) {
  return ERR_GET_LIB(e) == ERR_LIB_SSL && ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

bool isipliteral(const std::string &name) {
  unsigned char addr[16];
  return inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

struct Session {
  static constexpr int kTimedOut = -1;  // no SSL_get_error code is negative

  SSL_CTX *ctx = nullptr;
  SSL *ssl = nullptr;
  Link link;
  std::string host;     // the relay, for errors after the handshake
  std::string checked;  // the name the certificate was checked for
  enum Check { kVerified, kFingerprint, kUnchecked } check = kVerified;
  bool finished = false;  // after a fatal error or a shutdown nothing more is sent
  bool keyencrypted = false;  // a passphrase was asked for
  // A failure that tlspending met, with its error queue: the next read
  // reports it, as it would have met it; a write before fails silently.
  int deferred = SSL_ERROR_NONE;

  ~Session() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }

  // Runs op (SSL_read_ex and the like) until it succeeds or fails,
  // waiting for the socket as OpenSSL asks: SSL_ERROR_NONE, kTimedOut, or
  // the SSL_get_error code.
  template <typename Op>
  int run(const Deadline &deadline, Op op) {
    for (;;) {
      ERR_clear_error();
      link.syserr = 0;
      int r = op();
      if (r == 1)
        return SSL_ERROR_NONE;
      int code = SSL_get_error(ssl, r);
      if (code != SSL_ERROR_WANT_READ && code != SSL_ERROR_WANT_WRITE)
        return code;
      if (deadline.wait(link.fd, code == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT) < 0) {
        if (errno == ETIMEDOUT)
          return kTimedOut;
        link.syserr = errno;
        return SSL_ERROR_SYSCALL;
      }
    }
  }

  // The outcome of a failed read or write: 0 at the end of the stream
  // (reading), or -1 with errno, a TLS error reported. A write never gives
  // 0, which would pass for a write that is still under way.
  long failure(int code, bool reading) {
    if (code == kTimedOut) {
      errno = ETIMEDOUT;
      return -1;
    }
    if (code == SSL_ERROR_ZERO_RETURN) {
      ERR_clear_error();
      return end(reading);
    }
    finished = true;
    // At an EOF OpenSSL also tries to send an alert: its EPIPE is no news.
    if (code == SSL_ERROR_SSL && iseof(ERR_peek_error())) {
      ERR_clear_error();
      return end(reading);
    }
    if (code == SSL_ERROR_SYSCALL) {
      ERR_clear_error();
      if (link.syserr != 0) {
        errno = link.syserr;  // for the caller's perror
        return -1;
      }
      return end(reading);  // EOF without close_notify: the caller sees the loss
    }
    fprintf(stderr, text::kTlsError, host.c_str(), reason().c_str());
    errno = EPROTO;
    return -1;
  }

  static long end(bool reading) {
    if (reading)
      return 0;
    errno = EPIPE;
    return -1;
  }
};

// The settings, as the C interface gives them.
struct Settings {
  std::string trustfile, fingerprint, certfile, keyfile, hostoverride;
  bool certcheck;
  int minversion;
  std::string trustread, certread, keyread;
  explicit Settings(const SendTlsOptions &o)
      : trustfile(o.trustfile), fingerprint(reinterpret_cast<const char *>(o.fingerprint), o.fingerprintlen),
        certfile(o.certfile), keyfile(o.keyfile), hostoverride(o.hostoverride), certcheck(o.certcheck != 0),
        minversion(o.minversion), trustread(o.trustread), certread(o.certread), keyread(o.keyread) {}
};

std::unique_ptr<Session> start(int fd, const Settings &settings, const std::string &host, int timeout_ms) {
  using State = Session;
  Deadline deadline(timeout_ms);
  auto s = std::make_unique<State>();
  s->link.fd = fd;
  s->host = host;
  s->checked = settings.hostoverride.empty() ? host : settings.hostoverride;
  const char *name = s->checked.c_str();
  if (!settings.fingerprint.empty())
    s->check = State::kFingerprint;  // checked even with certcheck off: a mismatch always fails
  else if (!settings.certcheck)
    s->check = State::kUnchecked;

  ERR_clear_error();
  s->ctx = SSL_CTX_new(TLS_client_method());
  if (s->ctx == nullptr) {
    fprintf(stderr, text::kTlsSetup, reason().c_str());
    return nullptr;
  }
  int minversion = settings.minversion >= 13 ? TLS1_3_VERSION : TLS1_2_VERSION;
  SSL_CTX_set_min_proto_version(s->ctx, minversion);
  // No passphrase prompt on the terminal for an encrypted key: it fails.
  SSL_CTX_set_default_passwd_cb(s->ctx, [](char *, int, int, void *asked) {
    *static_cast<bool *>(asked) = true;
    return 0;
  });
  SSL_CTX_set_default_passwd_cb_userdata(s->ctx, &s->keyencrypted);

  if (settings.certcheck && !settings.trustfile.empty()) {
    if (SSL_CTX_load_verify_locations(s->ctx, settings.trustread.c_str(), nullptr) != 1) {
      fprintf(stderr, text::kTlsTrustFile, settings.trustfile.c_str(), reason().c_str());
      return nullptr;
    }
  } else if (s->check == State::kVerified && SSL_CTX_set_default_verify_paths(s->ctx) != 1) {
    fprintf(stderr, text::kTlsDefaultTrust, reason().c_str());
    return nullptr;
  }

  if (!settings.certfile.empty()) {
    const std::string &keyfile = settings.keyfile.empty() ? settings.certfile : settings.keyfile;
    const std::string &keyread = settings.keyfile.empty() ? settings.certread : settings.keyread;
    if (SSL_CTX_use_certificate_chain_file(s->ctx, settings.certread.c_str()) != 1) {
      fprintf(stderr, text::kTlsClientCert, settings.certfile.c_str(), reason().c_str());
      return nullptr;
    }
    // Loading checks the key against the certificate already.
    bool loaded = SSL_CTX_use_PrivateKey_file(s->ctx, keyread.c_str(), SSL_FILETYPE_PEM) == 1;
    unsigned long e = ERR_peek_last_error();
    bool mismatch = ERR_GET_LIB(e) == ERR_LIB_X509 && ERR_GET_REASON(e) == X509_R_KEY_VALUES_MISMATCH;
    if (!loaded && !mismatch) {
      // The decoder's word for a file without a key is "unsupported".
      bool nokey = ERR_GET_LIB(ERR_peek_error()) == ERR_LIB_OSSL_DECODER &&
                   ERR_GET_REASON(ERR_peek_error()) == ERR_R_UNSUPPORTED;
      std::string why = reason();
      if (s->keyencrypted)
        why = "the key is encrypted, and no passphrase can be given";
      else if (nokey)
        why = "no key found";
      fprintf(stderr, text::kTlsClientKey, keyfile.c_str(), why.c_str());
      return nullptr;
    }
    if (!loaded || SSL_CTX_check_private_key(s->ctx) != 1) {
      fprintf(stderr, text::kTlsKeyMismatch, keyfile.c_str(),
              settings.certfile.c_str(), reason().c_str());
      return nullptr;
    }
  }

  s->ssl = SSL_new(s->ctx);
  const BIO_METHOD *method = biomethod();
  BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
  if (s->ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    fprintf(stderr, text::kTlsSetup, reason().c_str());
    return nullptr;
  }
  BIO_set_data(bio, &s->link);
  BIO_set_init(bio, 1);
  SSL_set_bio(s->ssl, bio, bio);
  // Writes return per record, so one call never waits on a whole buffer.
  SSL_set_mode(s->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);

  bool ip = isipliteral(s->checked);
  bool ok = true;
  if (s->check == State::kVerified) {
    SSL_set_verify(s->ssl, SSL_VERIFY_PEER, nullptr);
    if (ip) {
      ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(s->ssl), name) == 1;
    } else {
      // The name must be a subjectAltName: one in the subject's CN alone
      // names nothing (RFC 9525).
      SSL_set_hostflags(s->ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      ok = SSL_set1_host(s->ssl, name) == 1;
    }
  } else {
    SSL_set_verify(s->ssl, SSL_VERIFY_NONE, nullptr);
  }
  if (ok && !ip && !s->checked.empty())
    ok = SSL_set_tlsext_host_name(s->ssl, name) == 1;
  if (!ok) {
    fprintf(stderr, text::kTlsCannotCheck, name, reason().c_str());
    return nullptr;
  }

  int code = s->run(deadline, [&] { return SSL_connect(s->ssl); });
  if (code != SSL_ERROR_NONE) {
    if (code == State::kTimedOut) {
      fprintf(stderr, text::kTlsTimedOut, name);
      ERR_clear_error();
      errno = ETIMEDOUT;
      return nullptr;
    }
    std::string why;
    if (code == SSL_ERROR_SSL && iseof(ERR_peek_error())) {
      why = "the connection was closed";
      errno = ECONNRESET;
    } else if (code == SSL_ERROR_SSL) {
      why = reason();
      long verify = SSL_get_verify_result(s->ssl);
      if (verify != X509_V_OK)
        why += std::string(" (") + X509_verify_cert_error_string(verify) + ")";
      errno = EPROTO;
    } else if (s->link.syserr != 0) {
      why = strerror(s->link.syserr);
      errno = s->link.syserr;
    } else {
      why = "the connection was closed";
      errno = ECONNRESET;
    }
    ERR_clear_error();
    fprintf(stderr, text::kTlsHandshake, name, why.c_str());
    return nullptr;
  }

  X509 *cert = SSL_get0_peer_certificate(s->ssl);
  if (s->check == State::kFingerprint) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    bool match = cert != nullptr && X509_digest(cert, EVP_sha256(), md, &mdlen) == 1 &&
                 mdlen == settings.fingerprint.size() && mdlen == 32 &&
                 CRYPTO_memcmp(md, settings.fingerprint.data(), mdlen) == 0;
    if (!match) {
      ERR_clear_error();
      fprintf(stderr, text::kTlsFingerprint, name);
      errno = EPROTO;
      return nullptr;
    }
    // Unverified, the certificate's key has not been weighed against the
    // security level: it is here, as verification would.
    EVP_PKEY *key = X509_get0_pubkey(cert);
    auto allowed = SSL_get_security_callback(s->ssl);
    if (key == nullptr || (allowed != nullptr && allowed(s->ssl, nullptr, SSL_SECOP_EE_KEY | SSL_SECOP_PEER,
                                                         EVP_PKEY_get_security_bits(key), 0, cert,
                                                         SSL_get0_security_ex_data(s->ssl)) == 0)) {
      ERR_clear_error();
      ERR_raise(ERR_LIB_SSL, SSL_R_EE_KEY_TOO_SMALL);
      fprintf(stderr, text::kTlsHandshake, name, reason().c_str());
      errno = EPROTO;
      return nullptr;
    }
  } else if (s->check == State::kVerified && (cert == nullptr || SSL_get_verify_result(s->ssl) != X509_V_OK)) {
    // SSL_VERIFY_PEER fails the handshake first; this only guards that.
    fprintf(stderr, text::kTlsNotVerified, name);
    errno = EPROTO;
    return nullptr;
  }
  return s;
}

// The C interface: a session is an opaque pointer to the program. No
// exception crosses it: what throws here is an allocation, so a failure
// that caught one is one for want of memory.
void *tlsstart(int fd, const SendTlsOptions *options, const char *host, int timeout_ms) noexcept {
  try {
    return start(fd, Settings(*options), host, timeout_ms).release();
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
      n = snprintf(buf, cap, "%s %s, certificate of %s verified", version, cipher, s->checked.c_str());
      break;
    case Session::kFingerprint:
      n = snprintf(buf, cap, "%s %s, certificate matches tls_fingerprint", version, cipher);
      break;
    case Session::kUnchecked:
      n = snprintf(buf, cap, "%s %s, certificate not verified", version, cipher);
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
