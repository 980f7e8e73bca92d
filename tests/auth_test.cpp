#include "auth.h"
#include "password.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "config.h"
#include "testutil.h"

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

namespace {

// An encoder and decoder of our own, so that a fault in the client's is not
// mirrored here.
const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string b64(const std::string &in) {
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                 static_cast<unsigned char>(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6)
      out += kAlphabet[(v >> k) & 63];
  }
  if (in.size() - i == 1) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += std::string() + kAlphabet[v >> 18] + kAlphabet[(v >> 12) & 63] + "==";
  } else if (in.size() - i == 2) {
    unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += std::string() + kAlphabet[v >> 18] + kAlphabet[(v >> 12) & 63] + kAlphabet[(v >> 6) & 63] + "=";
  }
  return out;
}

// "<bad>" when the text is not canonical base64.
std::string unb64(const std::string &in) {
  std::string out;
  unsigned v = 0;
  int bits = 0;
  size_t end = in.find('=');
  if (end == std::string::npos)
    end = in.size();
  for (size_t i = 0; i < end; ++i) {
    const char *p = strchr(kAlphabet, in[i]);
    if (p == nullptr || in[i] == '\0')
      return "<bad>";
    v = v << 6 | static_cast<unsigned>(p - kAlphabet);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  if (b64(out) != in)
    return "<bad>";
  return out;
}

const char kNonce[] = "rOprNGfwEbeRWgbNEkqO";
const char kServerFirst[] = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
const char kClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const char kServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
const char kBadSignature[] = "the relay's SCRAM-SHA-256 signature is wrong: it does not know the password";
const char kUnverified[] = "the relay accepted SCRAM-SHA-256 without proving that it knows the password";

struct ScramFixture : testing::Test {
  void SetUp() override { setscramnonce(kNonce); }
  void TearDown() override { setscramnonce(""); }
};

using ScramTest = ScramFixture;

TEST_F(ScramTest, Rfc7677Vector) {
  Secret password("pencil");
  SaslClient sasl(Mechanism::kScramSha256, "user", password, "relay.test", 587);
  Secret out;
  ASSERT_EQ(sasl.initial(&out), 0) << sasl.error();
  EXPECT_EQ(unb64(out.text()), std::string("n,,n=user,r=") + kNonce);
  ASSERT_EQ(sasl.respond(b64(kServerFirst), &out), 0) << sasl.error();
  EXPECT_EQ(unb64(out.text()), kClientFinal);
  EXPECT_FALSE(sasl.verified());
  EXPECT_EQ(sasl.error(), kUnverified);
  ASSERT_EQ(sasl.respond(b64(kServerFinal), &out), 0) << sasl.error();
  EXPECT_EQ(out.text(), "");
  EXPECT_TRUE(sasl.verified());
  // Nothing may follow the server's final message.
  EXPECT_EQ(sasl.respond(b64(kServerFinal), &out), -1);
  EXPECT_EQ(out.text(), "*");
}

TEST_F(ScramTest, RelayRefused) {
  struct Case {
    const char *name;
    std::string first;  // the first challenge as sent (base64 or not)
    std::string final;  // the second, or "" when the first must fail
    const char *error;
  };
  const std::string sig0 = "v=" + b64(std::string(32, '\0'));
  const std::string fakenonce = std::string("r=") + kNonce;
  const Case cases[] = {
      {"forged signature", b64(kServerFirst), b64(sig0), kBadSignature},
      {"short signature", b64(kServerFirst), b64("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl9"), kBadSignature},
      {"signature not base64", b64(kServerFirst), b64("v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4"), kBadSignature},
      {"error instead", b64(kServerFirst), b64("e=invalid-proof"), "the relay refused SCRAM-SHA-256: invalid-proof"},
      {"unknown error", b64(kServerFirst), b64("e=pencil"), "the relay refused SCRAM-SHA-256"},
      {"final not base64", b64(kServerFirst), "v=6rriTRBi23WpRR", "the relay's SCRAM-SHA-256 challenge is not valid base64"},
      {"final without v=", b64(kServerFirst), b64("x=1"), "the relay's final SCRAM-SHA-256 message has no signature"},
      {"nonce not ours", b64("r=XOprNGfwEbeRWgbNEkqO%hvY,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"), "",
       "the relay's SCRAM-SHA-256 nonce does not start with ours"},
      {"no server nonce", b64(fakenonce + ",s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"), "",
       "the relay's SCRAM-SHA-256 nonce does not start with ours"},
      {"mandatory extension", b64("m=x," + fakenonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096"), "",
       "the relay's SCRAM-SHA-256 challenge has an extension that must be understood"},
      {"fields out of order", b64("s=W22ZaJ0SNY7soEsUEjb6gQ==," + fakenonce + "x,i=4096"), "",
       "the relay's SCRAM-SHA-256 challenge is not r=...,s=...,i=..."},
      {"salt not base64", b64(fakenonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ=,i=4096"), "",
       "the relay's SCRAM-SHA-256 salt is not valid base64"},
      {"empty salt", b64(fakenonce + "x,s=,i=4096"), "", "the relay's SCRAM-SHA-256 salt is not valid base64"},
      {"no iterations", b64(fakenonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=0"), "",
       "the relay's SCRAM-SHA-256 iteration count is not a number from 1 to 1000000"},
      {"too many iterations", b64(fakenonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=1000001"), "",
       "the relay's SCRAM-SHA-256 iteration count is not a number from 1 to 1000000"},
      {"iterations not a number", b64(fakenonce + "x,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4k"), "",
       "the relay's SCRAM-SHA-256 iteration count is not a number from 1 to 1000000"},
      {"one character short", b64(kServerFirst).substr(1), "", "the relay's SCRAM-SHA-256 challenge is not valid base64"},
      {"padding inside", "cj0=cj0=", "", "the relay's SCRAM-SHA-256 challenge is not valid base64"},
      {"only padding", "====", "", "the relay's SCRAM-SHA-256 challenge is not valid base64"},
      {"not the alphabet", "cj0*", "", "the relay's SCRAM-SHA-256 challenge is not valid base64"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Secret password("pencil");
    SaslClient sasl(Mechanism::kScramSha256, "user", password, "relay.test", 587);
    Secret out;
    ASSERT_EQ(sasl.initial(&out), 0);
    int rc = sasl.respond(c.first, &out);
    if (!c.final.empty()) {
      ASSERT_EQ(rc, 0) << sasl.error();
      rc = sasl.respond(c.final, &out);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(out.text(), "*");
    EXPECT_EQ(sasl.error(), c.error);
    EXPECT_FALSE(sasl.verified());
  }
}

TEST_F(ScramTest, ExtensionsAfterTheCountAreIgnored) {
  Secret password("pencil");
  SaslClient sasl(Mechanism::kScramSha256, "user", password, "relay.test", 587);
  Secret out;
  ASSERT_EQ(sasl.initial(&out), 0);
  ASSERT_EQ(sasl.respond(b64(std::string(kServerFirst) + ",x=later"), &out), 0) << sasl.error();
  // The extension is part of the signed message, so the proof differs.
  const std::string final = unb64(out.text()), expected = kClientFinal;
  EXPECT_EQ(final.substr(0, final.find(",p=")), expected.substr(0, expected.find(",p=")));
  EXPECT_NE(final, expected);
}

TEST_F(ScramTest, UserNameEscaped) {
  const struct {
    const char *user, *sent;
  } cases[] = {{"a,b", "a=2Cb"}, {"a=b", "a=3Db"}, {",=,", "=2C=3D=2C"}, {"plain", "plain"}};
  for (const auto &c : cases) {
    Secret password("pencil");
    SaslClient sasl(Mechanism::kScramSha256, c.user, password, "relay.test", 587);
    Secret out;
    ASSERT_EQ(sasl.initial(&out), 0);
    EXPECT_EQ(unb64(out.text()), std::string("n,,n=") + c.sent + ",r=" + kNonce) << c.user;
  }
}

// The client-first and client-final that a user name and password give
// against kServerFirst, or the error.
struct Exchange {
  std::string first, final, error;
};

Exchange run(const std::string &user, const std::string &password) {
  Secret secret(password);
  SaslClient sasl(Mechanism::kScramSha256, user, secret, "relay.test", 587);
  Secret out;
  Exchange e;
  if (sasl.initial(&out) < 0)
    return {"", "", sasl.error()};
  e.first = unb64(out.text());
  if (sasl.respond(b64(kServerFirst), &out) < 0)
    return {"", "", sasl.error()};
  e.final = unb64(out.text());
  return e;
}

TEST_F(ScramTest, Saslprep) {
  const char *const prohibited = "it holds a character that SASLprep prohibits (RFC 4013 2.3)";
  // U+FDFA's compatibility decomposition: 18 characters
  const std::string blessing =
      "\u0635\u0644\u0649 \u0627\u0644\u0644\u0647 \u0639\u0644\u064A\u0647 \u0648\u0633\u0644\u0645";
  const std::string longer = blessing + blessing;
  const struct {
    const char *name;
    std::string in;
    const char *user, *password;  // as prepared, or null when refused (why)
    const char *why;
  } cases[] = {
      // RFC 4013, section 3
      {"soft hyphen mapped to nothing", "I\u00ADX", "IX", "IX", nullptr},
      {"no transformation", "user", "user", "user", nullptr},
      {"case preserved", "USER", "USER", "USER", nullptr},
      {"NFKC, ISO 8859-1 input", "\u00AA", "a", "a", nullptr},
      {"NFKC, will match the first", "\u2168", "IX", "IX", nullptr},
      {"prohibited character", "\u0007", nullptr, nullptr, prohibited},
      {"bidirectional check", "\u0627\u0031", nullptr, nullptr,
       "it breaks SASLprep's bidirectional rule (RFC 4013 2.4)"},
      // and around them
      {"right-to-left at both ends", "\u0627\u0031\u0628", "\u0627\u0031\u0628", "\u0627\u0031\u0628", nullptr},
      {"non-ASCII space mapped to a space", "a\u00A0b\u3000c", "a b c", "a b c", nullptr},
      {"decomposed composed", "jo\u0308rg", "j\u00F6rg", "j\u00F6rg", nullptr},
      {"NFKC longer than the room first given", "\uFDFA\uFDFA", longer.c_str(), longer.c_str(), nullptr},
      {"ASCII tab", "tab\there", nullptr, nullptr, prohibited},
      {"ASCII DEL", "del\x7f", nullptr, nullptr, prohibited},
      {"NUL", std::string("a\0b", 3), nullptr, nullptr, prohibited},
      {"private use", "p\uE000", nullptr, nullptr, prohibited},
      {"left-to-right mark", "a\u200Eb", nullptr, nullptr, prohibited},
      {"unassigned in Unicode 3.2: a query takes it, a stored string not", "x\u0221", "x\u0221", nullptr,
       "it holds a code point unassigned in Unicode 3.2, which SASLprep refuses in a password (RFC 4013 2.5)"},
      {"nothing left", "\u00AD\u200D", nullptr, nullptr, "nothing is left of it after SASLprep"},
      {"not UTF-8", "p\xff", nullptr, nullptr, "it is not UTF-8"},
      {"cut short", "p\xc3", nullptr, nullptr, "it is not UTF-8"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // As the user name: what goes in n=.
    Exchange e = run(c.in, "pencil");
    if (c.user != nullptr)
      EXPECT_EQ(e.first, std::string("n,,n=") + c.user + ",r=" + kNonce) << e.error;
    else
      EXPECT_EQ(e.error, std::string("SCRAM-SHA-256 cannot take the user name: ") + c.why);
    // As the password: the proof is the prepared one's.
    e = run("user", c.in);
    if (c.password != nullptr) {
      Exchange prepared = run("user", c.password);
      ASSERT_EQ(prepared.error, "");
      EXPECT_EQ(e.final, prepared.final) << e.error;
    } else {
      EXPECT_EQ(e.error, std::string("SCRAM-SHA-256 cannot take the password: ") + c.why);
    }
  }
  // RFC 4013's "will not match": case is kept in the password too.
  EXPECT_NE(run("user", "USER").final, run("user", "user").final);
}

TEST(ScramNonce, RandomNoncesArePrintableAndFresh) {
  setscramnonce("");
  std::string nonces[2];
  for (std::string &nonce : nonces) {
    Secret password("pencil");
    SaslClient sasl(Mechanism::kScramSha256, "user", password, "relay.test", 587);
    Secret out;
    ASSERT_EQ(sasl.initial(&out), 0);
    std::string first = unb64(out.text());
    ASSERT_EQ(first.compare(0, 12, "n,,n=user,r="), 0) << first;
    nonce = first.substr(12);
    EXPECT_GE(nonce.size(), 24u);
    for (char c : nonce)
      EXPECT_TRUE(c > 0x20 && c < 0x7f && c != ',') << nonce;
  }
  EXPECT_NE(nonces[0], nonces[1]);
}

const std::string kToken = "ya29." + std::string(3995, 'T');  // 4000 characters

TEST(SaslInitial, ExactBytes) {
  const struct {
    Mechanism m;
    const char *user;
    std::string secret;
    std::string expected;
  } cases[] = {
      {Mechanism::kPlain, "joe", "pa ss", std::string("\0joe\0pa ss", 10)},
      {Mechanism::kPlain, "", "p", std::string("\0\0p", 3)},
      {Mechanism::kXoauth2, "joe@example.org", kToken,
       "user=joe@example.org\x01" "auth=Bearer " + kToken + "\x01\x01"},
      {Mechanism::kOauthbearer, "j,o=e", kToken,
       "n,a=j=2Co=3De,\x01host=relay.test\x01port=587\x01" "auth=Bearer " + kToken + "\x01\x01"},
      {Mechanism::kLogin, "joe", "pass", ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(mechanismname(c.m));
    Secret secret(c.secret);
    SaslClient sasl(c.m, c.user, secret, "relay.test", 587);
    Secret out;
    ASSERT_EQ(sasl.initial(&out), 0) << sasl.error();
    EXPECT_EQ(out.text().find_first_of("\r\n"), std::string::npos);
    EXPECT_TRUE(unb64(out.text()) == c.expected);
    EXPECT_TRUE(sasl.verified());
  }
}

TEST(SaslInitial, FramingBreakersRefused) {
  const struct {
    Mechanism m;
    const char *user;
    std::string secret;
    const char *error;
  } cases[] = {
      {Mechanism::kPlain, "joe", std::string("a\0b", 3), "PLAIN cannot take a user name or password with a NUL byte"},
      {Mechanism::kXoauth2, "joe", "tok\x01" "en", "XOAUTH2 cannot take a user name or token with a control character"},
      {Mechanism::kOauthbearer, "jo\ne", "token",
       "OAUTHBEARER cannot take a user name or token with a control character"},
  };
  for (const auto &c : cases) {
    Secret secret(c.secret);
    SaslClient sasl(c.m, c.user, secret, "relay.test", 587);
    Secret out;
    EXPECT_EQ(sasl.initial(&out), -1);
    EXPECT_EQ(sasl.error(), c.error);
  }
}

TEST(SaslLogin, UserThenPasswordThenNothing) {
  Secret password("pa:ss");
  SaslClient sasl(Mechanism::kLogin, "joe", password, "relay.test", 587);
  Secret out;
  ASSERT_EQ(sasl.respond("VXNlcm5hbWU6", &out), 0);
  EXPECT_EQ(unb64(out.text()), "joe");
  ASSERT_EQ(sasl.respond("UGFzc3dvcmQ6", &out), 0);
  EXPECT_EQ(unb64(out.text()), "pa:ss");
  EXPECT_EQ(sasl.respond("UGFzc3dvcmQ6", &out), -1);
  EXPECT_EQ(out.text(), "*");
  EXPECT_EQ(sasl.error(), "the relay sent more challenges than LOGIN has");
}

TEST(SaslBearer, ErrorChallengeGetsAnEmptyLine) {
  for (Mechanism m : {Mechanism::kXoauth2, Mechanism::kOauthbearer}) {
    SCOPED_TRACE(mechanismname(m));
    Secret token(kToken);
    SaslClient sasl(m, "joe", token, "relay.test", 587);
    Secret out;
    ASSERT_EQ(sasl.initial(&out), 0);
    const std::string report = b64("{\"status\":\"401\",\"schemes\":\"bearer\"}");
    EXPECT_EQ(sasl.respond(report, &out), 0);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(sasl.respond(report, &out), -1);
    EXPECT_EQ(out.text(), "*");
    EXPECT_EQ(sasl.error(), std::string("the relay sent more challenges than ") + mechanismname(m) + " has");
  }
}

TEST(SaslPlain, EmptyChallengeGetsTheInitialResponse) {
  Secret password("pass");
  SaslClient sasl(Mechanism::kPlain, "joe", password, "relay.test", 587);
  Secret out;
  ASSERT_EQ(sasl.respond("", &out), 0);
  EXPECT_TRUE(unb64(out.text()) == std::string("\0joe\0pass", 9));
  EXPECT_EQ(sasl.respond("", &out), -1);
  EXPECT_EQ(out.text(), "*");
}

TEST(AuthMechanism, Parse) {
  const struct {
    const char *word;
    bool ok;
    Mechanism m;
  } cases[] = {
      {"on", true, Mechanism::kNone},           {"ON", true, Mechanism::kNone},
      {"scram-sha-256", true, Mechanism::kScramSha256}, {"SCRAM-SHA-256", true, Mechanism::kScramSha256},
      {"Plain", true, Mechanism::kPlain},       {"login", true, Mechanism::kLogin},
      {"xoauth2", true, Mechanism::kXoauth2},   {"OAuthBearer", true, Mechanism::kOauthbearer},
      {"off", false, Mechanism::kNone},         {"cram-md5", false, Mechanism::kNone},
      {"plain ", false, Mechanism::kNone},      {"", false, Mechanism::kNone},
      {"scram-sha-1", false, Mechanism::kNone},
  };
  for (const auto &c : cases) {
    Mechanism m = Mechanism::kLogin;
    ASSERT_EQ(parsemechanism(c.word, &m), c.ok) << c.word;
    if (c.ok) {
      EXPECT_EQ(m, c.m) << c.word;
    }
  }
}

TEST(AuthMechanism, Choose) {
  using M = Mechanism;
  const struct {
    const char *offered;
    M wanted, chosen;
  } cases[] = {
      {"PLAIN LOGIN SCRAM-SHA-256", M::kNone, M::kScramSha256},
      {"login plain", M::kNone, M::kPlain},
      {"LOGIN", M::kNone, M::kLogin},
      {"XOAUTH2 OAUTHBEARER", M::kNone, M::kNone},
      {"XOAUTH2 OAUTHBEARER LOGIN", M::kNone, M::kLogin},
      {"CRAM-MD5 SCRAM-SHA-1 SCRAM-SHA-256-PLUS", M::kNone, M::kNone},
      {"", M::kNone, M::kNone},
      {"PLAIN  scram-sha-256", M::kNone, M::kScramSha256},
      {"PLAIN LOGIN SCRAM-SHA-256", M::kLogin, M::kLogin},
      {"PLAIN LOGIN", M::kScramSha256, M::kNone},
      {"PLAIN xoauth2", M::kXoauth2, M::kXoauth2},
      {"PLAIN XOAUTH2", M::kOauthbearer, M::kNone},
      {"OAuthBearer", M::kOauthbearer, M::kOauthbearer},
      {"PLAINX", M::kPlain, M::kNone},
  };
  for (const auto &c : cases)
    EXPECT_EQ(choosemechanism(c.offered, c.wanted), c.chosen) << c.offered << " / " << mechanismname(c.wanted);
}

TEST(SecretTest, WipedAndMovedFromAreEmptyAndZeroed) {
  // A heap buffer survives clear(), so its old bytes can be looked at.
  Secret big(std::string(100, 'x'));
  const char *heap = big.text().data();
  big.wipe();
  EXPECT_TRUE(big.text().empty());
  EXPECT_EQ(std::string(heap, 100), std::string(100, '\0'));

  // A short text lives inside the string: moving copies it, the source is wiped.
  Secret small("s3cret");
  const char *inside = small.text().data();
  Secret moved(std::move(small));
  EXPECT_EQ(moved.text(), "s3cret");
  EXPECT_TRUE(small.text().empty());
  EXPECT_EQ(std::string(inside, 6), std::string(6, '\0'));

  Secret assigned("old");
  assigned = std::move(moved);
  EXPECT_EQ(assigned.text(), "s3cret");
  EXPECT_TRUE(moved.text().empty());
}

TEST(PasswordEval, Table) {
  const std::string tenk(10240, 'k');
  const struct {
    const char *name;
    std::string command;
    int rc;
    std::string out;  // or the error
  } cases[] = {
      {"first line", "printf 's3cret\\nrest\\n'", 0, "s3cret"},
      {"CR LF", "printf 's3cret\\r\\nrest'", 0, "s3cret"},
      {"no line end", "printf s3cret", 0, "s3cret"},
      {"only the last CR", "printf 'a\\r\\r\\n'", 0, "a\r"},
      {"exit 3", "echo s3cret; exit 3", -1, "passwordeval exited with status 3"},
      {"not found", "/nonexistent/prog 2>/dev/null", -1, "passwordeval exited with status 127"},
      {"killed", "echo s3cret; kill -9 $$", -1, "passwordeval was killed by signal 9"},
      {"nothing", "true", -1, "passwordeval printed nothing"},
      {"empty first line", "printf '\\ns3cret\\n'", -1, "passwordeval printed nothing"},
      {"CR only", "printf '\\r\\n'", -1, "passwordeval printed nothing"},
      {"stdin is at its end", "cat; echo x", 0, "x"},
      {"10 KB", "head -c 10240 /dev/zero | tr '\\0' k; echo; echo next", 0, tenk},
      {"SIGPIPE at its default", "{ { yes 2>/dev/null; echo $? >&3; } | head -1 >/dev/null; } 3>&1", 0, "141"},
      {"our descriptors closed", "[ -e /proc/self/fd/57 ] && echo open || echo closed", 0, "closed"},
  };
  // As in send, which ignores SIGPIPE, with a descriptor not marked
  // close-on-exec, and with a standard input that has something to read.
  void (*was)(int) = signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(dup2(2, 57), 57);
  int stdinwas = dup(0), input[2];
  ASSERT_EQ(pipe(input), 0);
  ASSERT_EQ(write(input[1], "ours\n", 5), 5);
  close(input[1]);
  dup2(input[0], 0);
  close(input[0]);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Secret out("stale");
    std::string error;
    int rc = passwordeval(c.command, &out, &error);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_TRUE(out.text() == c.out) << out.text().size() << " bytes";
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error, c.out);
      EXPECT_EQ(error.find("s3cret"), std::string::npos);
      EXPECT_EQ(out.text(), "");
    }
  }
  dup2(stdinwas, 0);
  close(stdinwas);
  close(57);
  signal(SIGPIPE, was);
}

// Only the first line is read, and it has a size limit: a helper that
// prints without end is refused, and what follows the line is never read.
TEST(PasswordEval, FirstLineOnly) {
  const std::string most(65536, 'k');
  const struct {
    const char *name;
    std::string command;
    int rc;
    std::string out;  // or the error
  } cases[] = {
      {"64 KiB", "head -c 65536 /dev/zero | tr '\\0' k; echo", 0, most},
      {"64 KiB and a byte", "head -c 65537 /dev/zero | tr '\\0' k; echo", -1,
       "passwordeval printed a first line longer than 64 KiB"},
      {"no end and no line end", "cat /dev/zero", -1, "passwordeval printed a first line longer than 64 KiB"},
      {"through a pipeline", "yes | tr -d '\\n'", -1, "passwordeval printed a first line longer than 64 KiB"},
      // What goes on printing meets the closed pipe: its SIGPIPE, or the
      // shell's 141 for it, is no failure.
      {"no end after the line", "echo s3cret; yes", 0, "s3cret"},
      {"a pipeline without end after the line", "echo s3cret; yes | cat; exit $?", 0, "s3cret"},
      {"a failure after the line", "echo s3cret; yes | cat; exit 3", -1, "passwordeval exited with status 3"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    Secret out("stale");
    std::string error;
    int rc = passwordeval(c.command, &out, &error);
    EXPECT_EQ(rc, c.rc);
    if (rc == 0) {
      EXPECT_TRUE(out.text() == c.out) << out.text().size() << " bytes";
      EXPECT_EQ(error, "");
    } else {
      EXPECT_EQ(error, c.out);
      EXPECT_EQ(out.text(), "");
    }
  }
}

TEST(PasswordEval, StandardErrorPassesThrough) {
  Secret out;
  std::string error;
  CaptureStderr();
  int rc = passwordeval("echo noise >&2; echo pw", &out, &error);
  std::string err = GetCapturedStderr();
  ASSERT_EQ(rc, 0) << error;
  EXPECT_EQ(out.text(), "pw");
  EXPECT_EQ(err, "noise\n");
}

// Each way a secret comes in leaves the process undumpable first: no core
// file, no ptrace or /proc/PID/mem for the user's other processes.
TEST(GuardSecrets, UndumpableOnceASecretMayBeRead) {
  TempDir dir;
  const std::string conf = dir.path + "/conf";
  ASSERT_FALSE(dir.path.empty());
  {
    std::ofstream f(conf);
    f << "password s3cret\n";
  }
  ASSERT_EQ(chmod(conf.c_str(), 0600), 0);
  const struct {
    const char *name;
    std::function<void()> read;
  } cases[] = {
      {"a configuration file", [&] {
         Config config;
         std::string error;
         readconfig(conf, &config, &error);
       }},
      {"passwordeval", [] {
         Secret out;
         std::string error;
         passwordeval("echo s3cret", &out, &error);
       }},
      {"the prompt", [] {
         Secret out;
         if (setsid() >= 0)  // no terminal: nothing is asked
           promptpassword("Password: ", &out);
       }},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0)
        _exit(2);
      c.read();
      _exit(prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(AuthPrompt, NoTerminalIsMinusOne) {
  // A new session has no controlling terminal, so /dev/tty cannot be opened.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (setsid() < 0)
      _exit(2);
    Secret out("stale");
    int rc = promptpassword("Password: ", &out);
    _exit(rc == -1 && out.text().empty() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

TEST(Base64, TheVectorsOfRfc4648AndStrictDecoding) {
  const char *vectors[][2] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
                              {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto &v : vectors) {
    Secret encoded, decoded;
    base64encode(std::string(v[0]), &encoded);
    EXPECT_EQ(encoded.text(), v[1]);
    ASSERT_TRUE(base64decode(v[1], &decoded)) << v[1];
    EXPECT_EQ(decoded.text(), v[0]);
  }
  Secret all, back;
  std::string bytes;
  for (int c = 0; c < 256; ++c)
    bytes += static_cast<char>(c);
  base64encode(bytes, &all);
  ASSERT_TRUE(base64decode(all.text(), &back));
  EXPECT_EQ(back.text(), bytes);
  for (const char *bad : {"Zg=", "Zg===", "=Zg=", "Zm9v\n", "Zm-v", "Z\0==", "Zm=v", "===="}) {
    Secret out(std::string("left over"));
    EXPECT_FALSE(base64decode(std::string(bad, strlen(bad) + (bad[1] == '\0' ? 3 : 0)), &out)) << bad;
    EXPECT_EQ(out.text(), "");
  }
}
