// A TLS session of the module on a connected socket: its settings, its
// handshake and certificate checks, and the retries of its reads and writes.
#pragma once

#include <cerrno>
#include <memory>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string>

#include "crypto.h"
#include "opensslbio.h"
#include "transport.h"

namespace tlsmodule {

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
  long failure(int code, bool reading);
};

// The settings, as the C interface gives them.
struct Settings {
  std::string trustfile, fingerprint, certfile, keyfile, hostoverride;
  bool certcheck;
  int minversion;
  std::string trustread, certread, keyread;
  explicit Settings(const SendTlsOptions &options)
      : trustfile(options.trustfile),
        fingerprint(reinterpret_cast<const char *>(options.fingerprint), options.fingerprintlen),
        certfile(options.certfile), keyfile(options.keyfile), hostoverride(options.hostoverride),
        certcheck(options.certcheck != 0), minversion(options.minversion), trustread(options.trustread),
        certread(options.certread), keyread(options.keyread) {}
};

// The session on fd once its handshake is done and the relay's certificate
// passed the checks that settings ask for, all within timeout_ms; null
// with the reason on standard error and errno set.
std::unique_ptr<Session> start(int fd, const Settings &settings, const std::string &host, int timeout_ms);

}  // namespace tlsmodule
