#include "opensslsession.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include "texts.h"

namespace tlsmodule {

namespace {

bool isipliteral(const std::string &name) {
  unsigned char addr[16];
  return inet_pton(AF_INET, name.c_str(), addr) == 1 || inet_pton(AF_INET6, name.c_str(), addr) == 1;
}

// A read at the end of the stream gives 0; a write, EPIPE.
long end(bool reading) {
  if (reading)
    return 0;
  errno = EPIPE;
  return -1;
}

// The context: the lowest version, no passphrase prompt, the trusted CAs.
int makecontext(Session *s, const Settings &settings) {
  ERR_clear_error();
  s->ctx = SSL_CTX_new(TLS_client_method());
  if (s->ctx == nullptr) {
    fprintf(stderr, text::kTlsSetup, reason().c_str());
    return -1;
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
      return -1;
    }
  } else if (s->check == Session::kVerified && SSL_CTX_set_default_verify_paths(s->ctx) != 1) {
    fprintf(stderr, text::kTlsDefaultTrust, reason().c_str());
    return -1;
  }
  return 0;
}

// The client's certificate and key, when it has them.
int loadclientcert(Session *s, const Settings &settings) {
  if (!settings.certfile.empty()) {
    const std::string &keyfile = settings.keyfile.empty() ? settings.certfile : settings.keyfile;
    const std::string &keyread = settings.keyfile.empty() ? settings.certread : settings.keyread;
    if (SSL_CTX_use_certificate_chain_file(s->ctx, settings.certread.c_str()) != 1) {
      fprintf(stderr, text::kTlsClientCert, settings.certfile.c_str(), reason().c_str());
      return -1;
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
      return -1;
    }
    if (!loaded || SSL_CTX_check_private_key(s->ctx) != 1) {
      fprintf(stderr, text::kTlsKeyMismatch, keyfile.c_str(),
              settings.certfile.c_str(), reason().c_str());
      return -1;
    }
  }
  return 0;
}

// The SSL object on the socket.
int attach(Session *s) {
  s->ssl = SSL_new(s->ctx);
  BIO *bio = socketbio(&s->link);
  if (s->ssl == nullptr || bio == nullptr) {
    BIO_free(bio);
    fprintf(stderr, text::kTlsSetup, reason().c_str());
    return -1;
  }
  SSL_set_bio(s->ssl, bio, bio);
  // Writes return per record, so one call never waits on a whole buffer.
  SSL_set_mode(s->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE);
  return 0;
}

// What the certificate is checked for, and the name sent (SNI).
int setname(Session *s) {
  const char *name = s->checked.c_str();
  bool ip = isipliteral(s->checked);
  bool ok = true;
  if (s->check == Session::kVerified) {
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
    return -1;
  }
  return 0;
}

int handshake(Session *s, const Deadline &deadline) {
  const char *name = s->checked.c_str();
  int code = s->run(deadline, [&] { return SSL_connect(s->ssl); });
  if (code != SSL_ERROR_NONE) {
    if (code == Session::kTimedOut) {
      fprintf(stderr, text::kTlsTimedOut, name);
      ERR_clear_error();
      errno = ETIMEDOUT;
      return -1;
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
    return -1;
  }
  return 0;
}

// The relay's certificate after the handshake: its fingerprint, or its
// verification.
int checkpeer(Session *s, const Settings &settings) {
  const char *name = s->checked.c_str();
  X509 *cert = SSL_get0_peer_certificate(s->ssl);
  if (s->check == Session::kFingerprint) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdlen = 0;
    bool match = cert != nullptr && X509_digest(cert, EVP_sha256(), md, &mdlen) == 1 &&
                 mdlen == settings.fingerprint.size() && mdlen == 32 &&
                 CRYPTO_memcmp(md, settings.fingerprint.data(), mdlen) == 0;
    if (!match) {
      ERR_clear_error();
      fprintf(stderr, text::kTlsFingerprint, name);
      errno = EPROTO;
      return -1;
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
      return -1;
    }
  } else if (s->check == Session::kVerified && (cert == nullptr || SSL_get_verify_result(s->ssl) != X509_V_OK)) {
    // SSL_VERIFY_PEER fails the handshake first; this only guards that.
    fprintf(stderr, text::kTlsNotVerified, name);
    errno = EPROTO;
    return -1;
  }
  return 0;
}

}  // namespace

long Session::failure(int code, bool reading) {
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

std::unique_ptr<Session> start(int fd, const Settings &settings, const std::string &host, int timeout_ms) {
  Deadline deadline(timeout_ms);
  auto s = std::make_unique<Session>();
  s->link.fd = fd;
  s->host = host;
  s->checked = settings.hostoverride.empty() ? host : settings.hostoverride;
  if (!settings.fingerprint.empty())
    s->check = Session::kFingerprint;  // checked even with certcheck off: a mismatch always fails
  else if (!settings.certcheck)
    s->check = Session::kUnchecked;
  if (makecontext(s.get(), settings) != 0 || loadclientcert(s.get(), settings) != 0 || attach(s.get()) != 0 ||
      setname(s.get()) != 0 || handshake(s.get(), deadline) != 0 || checkpeer(s.get(), settings) != 0)
    return nullptr;
  return s;
}

}  // namespace tlsmodule
