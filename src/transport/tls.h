// TLS over the relay connection with OpenSSL (through its module, see
// crypto.h): verified by default, nothing older than TLS 1.2, and every
// failure named.
#pragma once

#include <memory>
#include <string>

#include "transport.h"

struct TlsSettings {
  std::string trustfile;    // PEM file of trusted CAs; "": OpenSSL's default paths
  std::string fingerprint;  // SHA-256 of the relay's certificate (32 raw bytes), or ""
  bool certcheck = true;    // false: no verification at all
  std::string certfile;     // client certificate, or ""
  std::string keyfile;      // its key, or "" (then certfile holds both)
  std::string hostoverride;  // the name to check instead of the relay's, or ""
  int minversion = 12;       // 12: TLS 1.2, 13: TLS 1.3
  // The names OpenSSL opens for the three files, when not the files' own:
  // those of descriptors that were checked (see useaccount).
  std::string trustread, certread, keyread;
};

class TlsTransport : public Transport {
 public:
  ~TlsTransport() override;
  TlsTransport(const TlsTransport &) = delete;
  TlsTransport &operator=(const TlsTransport &) = delete;
  // Handshake on the connected socket fd, as a client of host (a name or an
  // IP address literal; SNI is sent for a name). Verification: the chain to
  // a trusted CA, the dates and the name (or address) of host, or of
  // settings.hostoverride; with a fingerprint, the certificate must match it
  // and the CA check is not required; with certcheck off, nothing. Null
  // after one line on standard error naming OpenSSL's reason and the name
  // that was checked. timeout_ms bounds each wait (-1: none).
  static std::unique_ptr<TlsTransport> start(int fd, const TlsSettings &settings, const std::string &host,
                                             int timeout_ms);

  long read(char *buf, size_t len, int timeout_ms) override;
  long write(const char *buf, size_t len, int timeout_ms) override;
  // Text decrypted and not yet read, or a record of text still in the
  // socket; a session ticket or a key update there is no text.
  bool pending() const override;
  // Protocol, cipher and whose certificate was verified (or that it was not),
  // for the transcript: "TLSv1.3 TLS_AES_256_GCM_SHA384, certificate of NAME verified".
  std::string description() const;
  // Sends close_notify, waiting at most timeout_ms to send it; the relay's
  // is not awaited.
  void shutdown(int timeout_ms);

 private:
  explicit TlsTransport(void *session) : session_(session) {}
  void *session_;  // the module's
};

// "AB:CD:..." or "abcd..." (any case, 32 hex pairs) to 32 raw bytes; false
// for anything else.
bool parsefingerprint(const std::string &text, std::string *raw);
