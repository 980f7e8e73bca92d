#include "tls.h"

#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <poll.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "crypto.h"
#include "testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// Long enough never to fire on a slow machine, short enough not to hang.
constexpr int kPatience = 20000;

// The certificates, made once per run with the openssl command.
struct Pki {
  TempDir dir;
  std::string error;  // the command that failed, or ""
  std::string fp_good, fp_self;  // raw SHA-256 fingerprints

  std::string path(const std::string &name) const { return dir.path + "/" + name; }

  Pki() {
    std::ofstream(path("openssl.cnf")) << R"([req]
distinguished_name = dn
prompt = no
[dn]
CN = unused
[ca]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
[good]
subjectAltName = DNS:relay.test,IP:127.0.0.1,IP:::1
extendedKeyUsage = serverAuth
[wrongname]
subjectAltName = DNS:other.test
extendedKeyUsage = serverAuth
[client]
extendedKeyUsage = clientAuth
[cnonly]
extendedKeyUsage = serverAuth
[expiring]
database = index.txt
new_certs_dir = .
serial = serial
default_md = sha256
policy = any
x509_extensions = good
[any]
commonName = supplied
)";
    const std::string key = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string req = "openssl req -config openssl.cnf";
    auto sign = [&](const std::string &name, const std::string &cn, const std::string &section) {
      return req + " -new" + key + " -keyout " + name + ".key -out " + name + ".csr -subj /CN=" + cn +
             " && openssl x509 -req -in " + name + ".csr -CA ca.pem -CAkey ca.key -set_serial " +
             std::to_string(section.size() + name.size()) + " -days 30 -extfile openssl.cnf -extensions " +
             section + " -out " + name + ".pem";
    };
    const std::string commands[] = {
        req + " -x509" + key + " -keyout ca.key -out ca.pem -days 30 -subj /CN=Test-CA -extensions ca",
        sign("good", "relay.test", "good"),
        sign("wrongname", "other.test", "wrongname"),
        sign("cnonly", "relay.test", "cnonly"),
        sign("client", "client", "client"),
        "cat client.pem client.key > clientboth.pem",
        "openssl pkey -in client.key -aes256 -passout pass:secret -out clientlocked.key",
        // Valid for a month in 2020; openssl x509 cannot backdate.
        "touch index.txt && echo 10 > serial && openssl ca -batch -config openssl.cnf -name expiring -cert ca.pem"
        " -keyfile ca.key -in good.csr -startdate 20200101000000Z -enddate 20200201000000Z -notext"
        " -out expired.pem && cp good.key expired.key",
        req + " -x509" + key + " -keyout self.key -out self.pem -days 30 -subj /CN=relay.test -extensions good",
    };
    for (const std::string &c : commands) {
      std::string cmd = "cd '" + dir.path + "' && { " + c + "; } >/dev/null 2>&1";
      if (system(cmd.c_str()) != 0) {
        error = c;
        return;
      }
    }
    fp_good = fingerprint("good.pem");
    fp_self = fingerprint("self.pem");
  }

  // As the openssl command computes it, through parsefingerprint.
  std::string fingerprint(const std::string &cert) {
    std::string cmd = "openssl x509 -noout -fingerprint -sha256 -in '" + path(cert) + "'";
    FILE *p = popen(cmd.c_str(), "r");
    char line[256] = "";
    if (p == nullptr || fgets(line, sizeof line, p) == nullptr)
      error = cmd;
    if (p != nullptr)
      pclose(p);
    std::string text = line;
    text = text.substr(text.find('=') + 1);
    text.erase(text.find_last_not_of("\r\n") + 1);
    std::string raw;
    if (!parsefingerprint(text, &raw))
      error = "parsefingerprint(" + text + ")";
    return raw;
  }
};

const Pki &pki() {
  static Pki p;
  return p;
}

#define ASSERT_PKI() ASSERT_EQ(pki().error, "") << "could not make the test certificates"

// A relay in a thread on the other end of a socket pair; the thread owns its
// end and closes it when body returns.
struct Relay {
  int client = -1;
  std::thread thread;

  explicit Relay(std::function<void(int)> body) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
      return;
    client = fds[0];
    int server = fds[1];
    thread = std::thread([server, body] {
      // The relay's own writes to a client that gave up must not kill the
      // run; the client side is tested with SIGPIPE left alone.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      body(server);
      close(server);
    });
  }
  // Until the relay is done (it hung up, when it does not wait for us).
  void wait() {
    if (thread.joinable())
      thread.join();
  }
  void finish() {
    if (client >= 0)
      close(client);
    client = -1;
    wait();
  }
  ~Relay() { finish(); }
};

struct ServerConfig {
  std::string cert = "good";  // NAME.pem and NAME.key in the test directory
  int maxversion = 0;         // 0: OpenSSL's default
  bool requireclient = false;
};

// What the TLS relay saw; read it after Relay::finish.
struct Served {
  bool handshook = false;
  std::string sni;
  std::string clientcn;
  std::string received;
  bool closenotify = false;
};

using Serve = std::function<void(SSL *, Served &)>;

// A TLS relay: the handshake, then serve.
std::function<void(int)> tlsrelay(const ServerConfig &cfg, Serve serve, Served *out) {
  return [cfg, serve, out](int fd) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki().path(cfg.cert + ".pem").c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki().path(cfg.cert + ".key").c_str(), SSL_FILETYPE_PEM);
    if (cfg.maxversion != 0) {
      if (cfg.maxversion < TLS1_2_VERSION) {
        SSL_CTX_set_security_level(ctx, 0);  // else OpenSSL 3 refuses the old version itself
        SSL_CTX_set_min_proto_version(ctx, cfg.maxversion);
      }
      SSL_CTX_set_max_proto_version(ctx, cfg.maxversion);
    }
    if (cfg.requireclient) {
      SSL_CTX_load_verify_locations(ctx, pki().path("ca.pem").c_str(), nullptr);
      SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      out->handshook = true;
      if (const char *sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name))
        out->sni = sni;
      if (X509 *peer = SSL_get0_peer_certificate(ssl)) {
        char cn[256] = "";
        X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
        out->clientcn = cn;
      }
      serve(ssl, *out);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ERR_clear_error();
  };
}

// Greets, takes what comes until the client's close_notify and answers it.
void greet(SSL *ssl, Served &out) {
  const char hello[] = "220 relay.test ready\r\n";
  SSL_write(ssl, hello, sizeof hello - 1);
  char buf[4096];
  int r;
  while ((r = SSL_read(ssl, buf, sizeof buf)) > 0)
    out.received.append(buf, static_cast<size_t>(r));
  if (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) {
    out.closenotify = true;
    SSL_shutdown(ssl);
  }
}

// The greeting's line, or "<error errno>" / "<end>".
std::string readline(TlsTransport &t) {
  std::string line;
  char c;
  while (line.empty() || line.back() != '\n') {
    long r = t.read(&c, 1, kPatience);
    if (r < 0)
      return "<error " + std::string(strerror(errno)) + ">";
    if (r == 0)
      return "<end>";
    line += c;
  }
  return line;
}

struct Outcome {
  bool started = false;
  std::string description;
  std::string greeting;
  std::string err;  // standard error of the whole client side
  Served served;
};

// A whole client session: the handshake, the greeting, "QUIT", close_notify.
Outcome session(const ServerConfig &cfg, const TlsSettings &settings, const std::string &host) {
  Outcome o;
  Relay relay(tlsrelay(cfg, greet, &o.served));
  CaptureStderr();
  std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, settings, host, kPatience);
  if (t) {
    o.started = true;
    o.description = t->description();
    o.greeting = readline(*t);
    if (o.greeting.rfind("220 ", 0) == 0 && t->write("QUIT\r\n", 6, kPatience) == 6)
      t->shutdown(kPatience);
  }
  o.err = GetCapturedStderr();
  t.reset();
  relay.finish();
  return o;
}

TlsSettings trusting(const std::string &trust) {
  TlsSettings s;
  s.trustfile = trust.empty() ? "" : pki().path(trust);
  return s;
}

std::string verifyfailed(const std::string &name, long code) {
  return "TLS handshake with " + name + " failed: certificate verify failed (" +
         X509_verify_cert_error_string(code) + ")\n";
}

bool startswith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

bool endswith(const std::string &text, const std::string &suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

TEST(TlsVerify, AcceptsWhatChecksOutAndNamesWhatDoesNot) {
  ASSERT_PKI();
  const Pki &p = pki();
  auto fingerprint = [](const std::string &raw, bool certcheck = true) {
    TlsSettings s;
    s.fingerprint = raw;
    s.certcheck = certcheck;
    return s;
  };
  auto overriding = [](const std::string &name) {
    TlsSettings s = trusting("ca.pem");
    s.hostoverride = name;
    return s;
  };
  TlsSettings unchecked;
  unchecked.certcheck = false;
  struct Case {
    const char *what;
    const char *servercert;
    TlsSettings settings;
    std::string host;
    std::string outcome;  // the description's end when accepted, else the error line
    std::string sni;
  } cases[] = {
      {"name", "good", trusting("ca.pem"), "relay.test", ", certificate of relay.test verified", "relay.test"},
      {"IPv4 literal", "good", trusting("ca.pem"), "127.0.0.1", ", certificate of 127.0.0.1 verified", ""},
      {"IPv6 literal", "good", trusting("ca.pem"), "::1", ", certificate of ::1 verified", ""},
      {"hostoverride", "good", overriding("relay.test"), "mx.example.org", ", certificate of relay.test verified",
       "relay.test"},
      {"wrong host", "good", trusting("ca.pem"), "mail.test",
       verifyfailed("mail.test", X509_V_ERR_HOSTNAME_MISMATCH), ""},
      {"cert of another", "wrongname", trusting("ca.pem"), "relay.test",
       verifyfailed("relay.test", X509_V_ERR_HOSTNAME_MISMATCH), ""},
      {"name in the subject's CN alone", "cnonly", trusting("ca.pem"), "relay.test",
       verifyfailed("relay.test", X509_V_ERR_HOSTNAME_MISMATCH), ""},
      {"wrong address", "good", trusting("ca.pem"), "127.0.0.2",
       verifyfailed("127.0.0.2", X509_V_ERR_IP_ADDRESS_MISMATCH), ""},
      {"wrong override", "good", overriding("other.test"), "relay.test",
       verifyfailed("other.test", X509_V_ERR_HOSTNAME_MISMATCH), ""},
      {"unknown CA", "good", trusting("self.pem"), "relay.test",
       verifyfailed("relay.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), ""},
      {"default trust", "good", trusting(""), "relay.test",
       verifyfailed("relay.test", X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY), ""},
      {"expired", "expired", trusting("ca.pem"), "relay.test",
       verifyfailed("relay.test", X509_V_ERR_CERT_HAS_EXPIRED), ""},
      {"self-signed", "self", trusting("ca.pem"), "relay.test",
       verifyfailed("relay.test", X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT), ""},
      {"fingerprint, no CA, any name", "self", fingerprint(p.fp_self), "mail.test",
       ", certificate matches tls_fingerprint", "mail.test"},
      {"wrong fingerprint", "self", fingerprint(p.fp_good), "relay.test",
       "TLS: the certificate of relay.test does not match tls_fingerprint\n", ""},
      {"wrong fingerprint, certcheck off", "self", fingerprint(p.fp_good, false), "relay.test",
       "TLS: the certificate of relay.test does not match tls_fingerprint\n", ""},
      {"certcheck off, self-signed", "self", unchecked, "mail.test", ", certificate not verified", "mail.test"},
      {"certcheck off, expired", "expired", unchecked, "relay.test", ", certificate not verified", "relay.test"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig cfg;
    cfg.cert = c.servercert;
    Outcome o = session(cfg, c.settings, c.host);
    bool accept = startswith(c.outcome, ", ");
    EXPECT_EQ(o.started, accept);
    if (accept) {
      EXPECT_EQ(o.err, "");
      EXPECT_TRUE(startswith(o.description, "TLSv1.3 TLS_")) << o.description;
      EXPECT_TRUE(endswith(o.description, c.outcome)) << o.description;
      EXPECT_EQ(o.greeting, "220 relay.test ready\r\n");
      EXPECT_EQ(o.served.sni, c.sni);
      EXPECT_EQ(o.served.received, "QUIT\r\n");
      EXPECT_TRUE(o.served.closenotify);
    } else {
      EXPECT_EQ(o.err, c.outcome);
      EXPECT_EQ(o.served.received, "");
    }
  }
}

TEST(TlsVerify, ClientCertificateWhenTheRelayRequiresOne) {
  ASSERT_PKI();
  struct Case {
    const char *what;
    int maxversion;
    std::string certfile, keyfile;
    std::string error;  // the start of the error line, or "" when accepted
  } cases[] = {
      {"cert and key", 0, "client.pem", "client.key", ""},
      {"both in one file", 0, "clientboth.pem", "", ""},
      {"TLS 1.2, cert and key", TLS1_2_VERSION, "client.pem", "client.key", ""},
      // TLS 1.3 ends the handshake before the relay checks: its alert comes
      // with the first read.
      {"none", 0, "", "", "TLS error with relay.test: "},
      {"TLS 1.2, none", TLS1_2_VERSION, "", "", "TLS handshake with relay.test failed: "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ServerConfig cfg;
    cfg.requireclient = true;
    cfg.maxversion = c.maxversion;
    TlsSettings s = trusting("ca.pem");
    if (!c.certfile.empty())
      s.certfile = pki().path(c.certfile);
    if (!c.keyfile.empty())
      s.keyfile = pki().path(c.keyfile);
    Outcome o = session(cfg, s, "relay.test");
    if (c.error.empty()) {
      EXPECT_EQ(o.err, "");
      EXPECT_EQ(o.served.clientcn, "client");
      EXPECT_EQ(o.served.received, "QUIT\r\n");
    } else {
      EXPECT_FALSE(o.served.handshook);
      EXPECT_TRUE(startswith(o.err, c.error)) << o.err;
      EXPECT_EQ(std::count(o.err.begin(), o.err.end(), '\n'), 1) << o.err;
      if (o.started) {
        EXPECT_EQ(o.greeting, "<error " + std::string(strerror(EPROTO)) + ">");
      }
    }
  }
}

TEST(TlsVerify, FilesThatCannotBeUsedAreNamed) {
  ASSERT_PKI();
  const Pki &p = pki();
  const std::string missing = p.path("missing.pem");
  const std::string enoent = std::string(": ") + strerror(ENOENT) + "\n";
  struct Case {
    std::string trustfile, certfile, keyfile;
    std::string error;  // the start of the line
  } cases[] = {
      {missing, "", "", "TLS: cannot read tls_trust_file " + missing + enoent},
      {p.path("good.key"), "", "", "TLS: cannot read tls_trust_file " + p.path("good.key") + ": "},
      {"", missing, "", "TLS: cannot load client certificate " + missing + enoent},
      {"", p.path("good.key"), "", "TLS: cannot load client certificate " + p.path("good.key") + ": "},
      {"", p.path("client.pem"), missing, "TLS: cannot load client key " + missing + enoent},
      {"", p.path("client.pem"), "", "TLS: cannot load client key " + p.path("client.pem") + ": no key found\n"},
      // Refused without a passphrase prompt.
      {"", p.path("client.pem"), p.path("clientlocked.key"),
       "TLS: cannot load client key " + p.path("clientlocked.key") +
           ": the key is encrypted, and no passphrase can be given\n"},
      {"", p.path("client.pem"), p.path("good.key"),
       "TLS: client key " + p.path("good.key") + " does not match client certificate " + p.path("client.pem") + ": "},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.error);
    SocketPair sp;
    TlsSettings s;
    s.trustfile = c.trustfile;
    s.certfile = c.certfile;
    s.keyfile = c.keyfile;
    CaptureStderr();
    EXPECT_EQ(TlsTransport::start(sp.ours, s, "relay.test", kPatience), nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_TRUE(startswith(err, c.error)) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(sp.received(), "");  // refused before any handshake
  }
}

// Whether this OpenSSL can speak TLS 1.1 at all, as a client that allows it.
bool tls11possible() {
  Served served;
  ServerConfig cfg;
  cfg.maxversion = TLS1_1_VERSION;
  Relay relay(tlsrelay(cfg, [](SSL *, Served &) {}, &served));
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_security_level(ctx, 0);
  SSL_CTX_set_min_proto_version(ctx, TLS1_1_VERSION);
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, relay.client);
  bool ok = SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ERR_clear_error();
  return ok;
}

TEST(TlsVerify, NothingBelowTheMinimumVersion) {
  ASSERT_PKI();
  struct Case {
    const char *what;
    int servermax;
    int minversion;
    std::string outcome;  // the description's start, or the error line's
  } cases[] = {
      {"TLS 1.1 relay", TLS1_1_VERSION, 12, "TLS handshake with relay.test failed: "},
      {"TLS 1.2 relay, 1.3 wanted", TLS1_2_VERSION, 13, "TLS handshake with relay.test failed: "},
      {"TLS 1.2 relay", TLS1_2_VERSION, 12, "TLSv1.2 "},
      {"TLS 1.3 relay, 1.3 wanted", 0, 13, "TLSv1.3 "},
  };
  bool tls11 = tls11possible();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.servermax == TLS1_1_VERSION && !tls11) {
      printf("this OpenSSL cannot speak TLS 1.1 even when allowed: only the 1.3-minimum refusal is tested\n");
      continue;
    }
    ServerConfig cfg;
    cfg.maxversion = c.servermax;
    TlsSettings s = trusting("ca.pem");
    s.minversion = c.minversion;
    Outcome o = session(cfg, s, "relay.test");
    if (startswith(c.outcome, "TLS handshake")) {
      EXPECT_FALSE(o.started);
      EXPECT_FALSE(o.served.handshook);
      EXPECT_TRUE(startswith(o.err, c.outcome)) << o.err;
    } else {
      EXPECT_TRUE(startswith(o.description, c.outcome)) << o.description;
      EXPECT_EQ(o.err, "");
    }
  }
}

TEST(TlsStream, TenMebibytesEachWayInLargeWrites) {
  ASSERT_PKI();
  constexpr size_t kSize = 10 << 20;
  std::mt19937 random(7);
  std::string up(kSize, '\0'), down(kSize, '\0');
  for (char &c : up)
    c = static_cast<char>(random());
  for (char &c : down)
    c = static_cast<char>(random());
  Served served;
  Serve echo = [&down](SSL *ssl, Served &out) {
    char buf[65536];
    while (out.received.size() < kSize) {
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r <= 0)
        return;
      out.received.append(buf, static_cast<size_t>(r));
    }
    for (size_t at = 0; at < down.size();) {
      size_t n = 0;
      if (SSL_write_ex(ssl, down.data() + at, down.size() - at, &n) != 1)
        return;
      at += n;
    }
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
    out.closenotify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    SSL_shutdown(ssl);
  };
  Relay relay(tlsrelay(ServerConfig(), echo, &served));
  CaptureStderr();
  std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", kPatience);
  ASSERT_NE(t, nullptr) << GetCapturedStderr();
  for (size_t at = 0; at < kSize;) {
    long n = t->write(up.data() + at, std::min<size_t>(kSize - at, 1 << 20), kPatience);
    ASSERT_GT(n, 0) << strerror(errno);
    at += static_cast<size_t>(n);
  }
  std::string got;
  std::vector<char> buf(1 << 20);
  while (got.size() < kSize) {
    long n = t->read(buf.data(), buf.size(), kPatience);
    ASSERT_GT(n, 0) << strerror(errno);
    got.append(buf.data(), static_cast<size_t>(n));
  }
  t->shutdown(kPatience);
  EXPECT_EQ(GetCapturedStderr(), "");
  t.reset();
  relay.finish();
  EXPECT_TRUE(served.received == up) << served.received.size() << " bytes arrived";
  EXPECT_TRUE(got == down) << got.size() << " bytes received";
  EXPECT_TRUE(served.closenotify);
}

TEST(TlsStream, HangUpGivesAnErrorOrTheEndNeverASignal) {
  ASSERT_PKI();
  // Meaningful only with SIGPIPE's default action (death) in force here.
  struct sigaction sa;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &sa), 0);
  ASSERT_EQ(sa.sa_handler, SIG_DFL);
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  ASSERT_FALSE(sigismember(&mask, SIGPIPE));

  // Takes the ClientHello whole, so the hang-up is a clean EOF.
  auto afterhello = [](int fd) {
    unsigned char head[5];
    if (recv(fd, head, sizeof head, MSG_WAITALL) != 5)
      return;
    std::string body((head[3] << 8) | head[4], '\0');
    recv(fd, body.data(), body.size(), MSG_WAITALL);
  };
  Served served;
  ServerConfig cfg;
  auto nothing = [](SSL *, Served &) {};
  struct Case {
    const char *what;
    std::function<void(int)> relay;
    bool gonefirst;         // hangs up before the client starts
    std::string handshake;  // the error line of a failed start, or "" when it succeeds
    bool writing;           // then writes, else reads
    long result;
    int err;
  } cases[] = {
      {"before the handshake", [](int) {}, true,
       "TLS handshake with relay.test failed: " + std::string(strerror(EPIPE)) + "\n", false, 0, 0},
      {"after the ClientHello", afterhello, false,
       "TLS handshake with relay.test failed: the connection was closed\n", false, 0, 0},
      {"mid-stream, writing", tlsrelay(cfg, nothing, &served), false, "", true, -1, EPIPE},
      {"mid-stream, reading", tlsrelay(cfg, nothing, &served), false, "", false, 0, 0},
      {"close_notify, reading", tlsrelay(cfg, [](SSL *ssl, Served &) { SSL_shutdown(ssl); }, &served), false, "",
       false, 0, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Relay relay(c.relay);
    if (c.gonefirst)
      relay.wait();
    CaptureStderr();
    std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", kPatience);
    relay.wait();  // it has hung up
    if (!c.handshake.empty()) {
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(GetCapturedStderr(), c.handshake);
      continue;
    }
    if (t == nullptr) {
      ADD_FAILURE() << GetCapturedStderr();
      continue;
    }
    std::string big(1 << 20, 'x');
    errno = 0;
    long r = c.writing ? t->write(big.data(), big.size(), kPatience) : t->read(big.data(), big.size(), kPatience);
    int err = errno;
    EXPECT_EQ(r, c.result);
    if (r < 0) {
      EXPECT_EQ(err, c.err) << strerror(err);
    }
    t->shutdown(kPatience);  // on a dead link: nothing, and no signal
    EXPECT_EQ(GetCapturedStderr(), "");  // a system error is the caller's to report
  }
}

TEST(TlsStream, TimeoutsGiveETIMEDOUT) {
  ASSERT_PKI();
  // A relay that does not answer the ClientHello.
  {
    Relay relay([](int fd) {
      char c;
      while (recv(fd, &c, 1, 0) > 0) {
      }
    });
    CaptureStderr();
    errno = 0;
    EXPECT_EQ(TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", 100), nullptr);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_EQ(GetCapturedStderr(), "TLS handshake with relay.test timed out\n");
  }
  // One that says nothing after the handshake and reads nothing either.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Served served;
  Relay relay(tlsrelay(ServerConfig(), [released](SSL *, Served &) { released.wait(); }, &served));
  struct Release {
    std::promise<void> &p;
    ~Release() { p.set_value(); }  // before the relay is joined, whatever fails
  } guard{release};
  CaptureStderr();
  std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", kPatience);
  ASSERT_NE(t, nullptr) << GetCapturedStderr();
  char buf[64];
  EXPECT_EQ(t->read(buf, sizeof buf, 100), -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  std::string big(1 << 20, 'x');
  long r = 0;
  int writes = 0;
  while (writes < 1024 && (r = t->write(big.data(), big.size(), 100)) > 0)
    ++writes;
  EXPECT_EQ(r, -1);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_GT(writes, 0);
  t->shutdown(100);  // no answer comes: returns all the same
  EXPECT_EQ(GetCapturedStderr(), "");
}

// The module's entries with each allocation in them failing in turn, as
// an exhausted heap would have them: a failure each time, no exception.
TEST(TlsInterface, AFailedAllocationIsAFailureNeverAnException) {
  ASSERT_PKI();
  const SendCrypto *c = crypto();
  const std::string trust = pki().path("ca.pem");
  SendTlsOptions o = {};
  o.trustfile = o.trustread = trust.c_str();
  o.certcheck = 1;
  o.certfile = o.keyfile = o.hostoverride = o.certread = o.keyread = "";
  o.minversion = 12;
  const std::string nomemory = "TLS: cannot set up: " + std::string(strerror(ENOMEM)) + "\n";
  // Allocation n fails in call; whether it came to that.
  auto failing = [](long n, const std::function<void()> &call) {
    bool threw = false;
    failnew(n);
    try {
      call();
    } catch (...) {
      threw = true;
    }
    bool failed = failnew(-1) < 0;
    EXPECT_FALSE(threw);
    return failed;
  };
  // The handshake, and then the description.
  for (long n = 0, failed = true; failed; n++) {
    SCOPED_TRACE("handshake, allocation " + std::to_string(n));
    Served served;
    Relay relay(tlsrelay(ServerConfig(), greet, &served));
    void *session = nullptr;
    CaptureStderr();
    failed = failing(n, [&] { session = c->tlsstart(relay.client, &o, "relay.test", kPatience); });
    std::string err = GetCapturedStderr();
    if (failed) {
      EXPECT_EQ(session, nullptr);
      EXPECT_EQ(err, nomemory);
      continue;
    }
    ASSERT_NE(session, nullptr) << err;
    for (long m = 0, described = true; described; m++) {
      char text[512] = "";
      size_t len = 0;
      described = failing(m, [&] { len = c->tlsdescribe(session, text, sizeof text); });
      if (!described) {
        EXPECT_TRUE(endswith(std::string(text, std::min(len, sizeof text - 1)),
                             ", certificate of relay.test verified")) << text;
      }
    }
    c->tlsfree(session);
  }
  // A read that meets a TLS error, whose report takes memory.
  Serve junk = [](SSL *ssl, Served &) {
    const char text[] = "not a TLS record\r\n";
    ssize_t r = write(SSL_get_fd(ssl), text, sizeof text - 1);
    (void)r;
  };
  for (long n = 0, failed = true; failed; n++) {
    SCOPED_TRACE("read, allocation " + std::to_string(n));
    Served served;
    Relay relay(tlsrelay(ServerConfig(), junk, &served));
    CaptureStderr();
    void *session = c->tlsstart(relay.client, &o, "relay.test", kPatience);
    ASSERT_NE(session, nullptr) << GetCapturedStderr();
    char buf[64];
    long r = 0;
    int err = 0;
    failed = failing(n, [&] {
      r = c->tlsread(session, buf, sizeof buf, kPatience);
      err = errno;
    });
    std::string said = GetCapturedStderr();
    EXPECT_EQ(r, -1);
    EXPECT_EQ(err, failed ? ENOMEM : EPROTO) << strerror(err);
    EXPECT_TRUE(failed ? said.empty() : startswith(said, "TLS error with relay.test: ")) << said;
    c->tlsfree(session);
  }
}

TEST(TlsFingerprint, ParsesSha256InEitherSpellingOnly) {
  const std::string hex = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789AbCdEf";
  std::string pairs;
  for (size_t i = 0; i < hex.size(); i += 2)
    pairs += (i > 0 ? ":" : "") + hex.substr(i, 2);
  std::string raw;
  for (int i = 0; i < 4; ++i)
    raw += "\x01\x23\x45\x67\x89\xab\xcd\xef";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {hex, true},
      {pairs, true},
      {"", false},
      {hex.substr(0, 40), false},               // SHA-1
      {pairs.substr(0, 59), false},             // SHA-1 in pairs
      {hex.substr(0, 32), false},               // MD5
      {hex.substr(0, 63), false},
      {hex + "0", false},
      {pairs + ":", false},
      {":" + pairs.substr(0, 94), false},
      {"g" + hex.substr(1), false},
      {pairs.substr(0, 92) + "-" + pairs.substr(93), false},  // another separator
      {hex.substr(0, 62) + " f", false},
      {std::string(95, ':'), false},
      {std::string(32, '0') + ":" + std::string(62, '0'), false},  // digits where colons belong
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    std::string got = "untouched";
    EXPECT_EQ(parsefingerprint(c.text, &got), c.ok);
    EXPECT_EQ(got, c.ok ? raw : "untouched");
  }
}

// What waits unread is text only: the session tickets a TLS 1.3 relay sends
// after the handshake are not; a record of text still in the socket, and the
// rest of one already decrypted, are.
TEST(TlsStream, PendingIsTextNotASessionTicket) {
  ASSERT_PKI();
  std::promise<void> accepted, checked, written;
  std::shared_future<void> maywrite = checked.get_future().share();
  Served served;
  Serve serve = [&](SSL *ssl, Served &) {
    accepted.set_value();  // the tickets went with the end of the handshake
    maywrite.wait();
    SSL_write(ssl, "220 one\r\n250 two\r\n", 18);  // one record
    written.set_value();
    char buf[64];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  };
  Relay relay(tlsrelay(ServerConfig(), serve, &served));
  struct Release {
    std::promise<void> &p;
    bool done = false;
    void now() {
      if (!done)
        p.set_value();
      done = true;
    }
    ~Release() { now(); }  // before the relay is joined, whatever fails
  } guard{checked};
  CaptureStderr();
  std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", kPatience);
  ASSERT_NE(t, nullptr) << GetCapturedStderr();
  accepted.get_future().wait();
  char c;
  ASSERT_GT(recv(relay.client, &c, 1, MSG_PEEK | MSG_DONTWAIT), 0) << "no ticket came";
  EXPECT_FALSE(t->pending());
  EXPECT_FALSE(t->pending());  // and again, with the tickets read
  guard.now();
  written.get_future().wait();
  char buf[4096];
  const struct {
    size_t size;
    const char *text;
  } reads[] = {{9, "220 one\r\n"}, {sizeof buf, "250 two\r\n"}};  // in the socket, then decrypted
  for (const auto &r : reads) {
    EXPECT_TRUE(t->pending()) << r.text;
    long n = t->read(buf, r.size, kPatience);
    ASSERT_GT(n, 0);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), r.text);
  }
  EXPECT_FALSE(t->pending());
  t->shutdown(kPatience);
  EXPECT_EQ(GetCapturedStderr(), "");
}

// A relay that refuses the handshake after the client's side of it is done
// (TLS 1.3 without the client certificate it requires) sends an alert: the
// check before a write finds no text in it, the write fails without a word,
// and the read after it says why, as it would have without the check.
TEST(TlsStream, AnAlertFoundBeforeAWriteIsTheNextReadsToReport) {
  ASSERT_PKI();
  ServerConfig cfg;
  cfg.requireclient = true;
  Served served;
  Relay relay(tlsrelay(cfg, greet, &served));
  CaptureStderr();
  std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", kPatience);
  ASSERT_NE(t, nullptr) << GetCapturedStderr();
  relay.wait();  // it has sent its alert and hung up
  EXPECT_FALSE(t->pending());
  errno = 0;
  EXPECT_EQ(t->write("EHLO x\r\n", 8, kPatience), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(GetCapturedStderr(), "");
  CaptureStderr();
  char buf[64];
  EXPECT_EQ(t->read(buf, sizeof buf, kPatience), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(GetCapturedStderr(), "TLS error with relay.test: tlsv13 alert certificate required\n");
}

// After the end of the stream, a write fails: it never gives 0, which the
// caller would take for a write still under way and try again for ever.
TEST(TlsStream, AWriteAfterTheEndFails) {
  ASSERT_PKI();
  Serve closenotify = [](SSL *ssl, Served &) {
    SSL_write(ssl, "220 hi\r\n", 8);
    SSL_shutdown(ssl);
  };
  ServerConfig requiring;
  requiring.requireclient = true;
  struct Case {
    const char *what;
    ServerConfig cfg;
    Serve serve;
  } cases[] = {{"after close_notify", ServerConfig(), closenotify}, {"after an alert", requiring, greet}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Served served;
    Relay relay(tlsrelay(c.cfg, c.serve, &served));
    CaptureStderr();
    std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", kPatience);
    if (t == nullptr) {
      ADD_FAILURE() << GetCapturedStderr();
      continue;
    }
    relay.wait();
    char buf[64];
    long r;
    while ((r = t->read(buf, sizeof buf, kPatience)) > 0) {
    }
    for (int i = 0; i < 3; ++i)
      EXPECT_EQ(t->write("QUIT\r\n", 6, kPatience), -1) << i;
    GetCapturedStderr();
  }
}

// close_notify goes out and the relay's is not awaited, however long the
// wait may be: after the reply to QUIT nothing the relay sends counts.
TEST(TlsStream, ShutdownSendsCloseNotifyAndDoesNotWaitForTheRelays) {
  ASSERT_PKI();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Served served;
  Serve holding = [released](SSL *ssl, Served &out) {
    char buf[64];
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
    out.closenotify = (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0;
    released.wait();  // holds the link, and never answers
  };
  Relay relay(tlsrelay(ServerConfig(), holding, &served));
  struct Release {
    std::promise<void> &p;
    bool done = false;
    void now() {
      if (!done)
        p.set_value();
      done = true;
    }
    ~Release() { now(); }  // before the relay is joined, whatever fails
  } guard{release};
  CaptureStderr();
  std::unique_ptr<TlsTransport> t = TlsTransport::start(relay.client, trusting("ca.pem"), "relay.test", kPatience);
  ASSERT_NE(t, nullptr) << GetCapturedStderr();
  t->shutdown(-1);  // no time limit: waiting for the relay would never end
  EXPECT_EQ(GetCapturedStderr(), "");
  t.reset();
  guard.now();
  relay.finish();
  EXPECT_TRUE(served.closenotify);
}
