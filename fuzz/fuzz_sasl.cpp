// Challenge sequences through SaslClient. The first byte picks the
// mechanism and whether the lines after it (split on '\n') go to the client
// as they are or base64-encoded here; in that mode a line "V" becomes the
// correct SCRAM server-final, computed here from the server-first the
// client answered, so that the verified path is reached too.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "auth.h"
#include "fuzzutil.h"

namespace {

const char kUser[] = "us,er=";
const char kUserSent[] = "us=2Cer=3D";
const char kPassword[] = "pencil";
const char kNonce[] = "fyko+d2lbbFgONRv9qkxdawL";
// Keeps each input fast: PBKDF2 runs once in the client and once here.
constexpr unsigned long kMaxIterations = 20000;

std::string b64(const std::string &in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// Lenient (nothing checked): the client is the strict one.
std::string unb64(const std::string &in) {
  if (in.empty() || in.size() % 4 != 0)
    return "";
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  size_t pad = in.back() != '=' ? 0 : in[in.size() - 2] == '=' ? 2 : 1;
  if (n < 0 || static_cast<size_t>(n) < pad)
    return "";
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// As the client takes a challenge: without the blanks after it.
std::string trimmed(std::string s) {
  while (!s.empty() && strchr(" \t\r\n", s.back()) != nullptr)
    s.pop_back();
  return s;
}

bool isbase64(const std::string &s) {
  if (s.size() % 4 != 0)
    return false;
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    bool ok = isalnum(c) || c == '+' || c == '/' || (c == '=' && i + 2 >= s.size());
    if (!ok)
      return false;
  }
  return true;
}

bool toomanyiterations(const std::string &text) {
  for (size_t at = text.find("i="); at != std::string::npos; at = text.find("i=", at + 1)) {
    unsigned long n = 0;
    for (size_t i = at + 2; i < text.size() && isdigit(static_cast<unsigned char>(text[i])) && n <= kMaxIterations;
         ++i)
      n = n * 10 + static_cast<unsigned long>(text[i] - '0');
    if (n > kMaxIterations)
      return true;
  }
  return false;
}

std::string hmac(const std::string &key, const std::string &data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  unsigned int len = 0;
  FUZZ_CHECK(HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                  reinterpret_cast<const unsigned char *>(data.data()), data.size(), md, &len) != nullptr);
  return std::string(reinterpret_cast<char *>(md), len);
}

std::vector<std::string> split(const std::string &s, char sep) {
  std::vector<std::string> out;
  size_t at = 0;
  for (;;) {
    size_t end = s.find(sep, at);
    out.push_back(s.substr(at, end == std::string::npos ? std::string::npos : end - at));
    if (end == std::string::npos)
      return out;
    at = end + 1;
  }
}

// The server's side of SCRAM, given the server-first the client answered
// and its client-final: checks the proof and returns the server-final.
std::string serverfinal(const std::string &serverfirst, const std::string &clientfinal) {
  std::vector<std::string> f = split(serverfirst, ',');
  FUZZ_CHECK(f.size() >= 3 && f[0].compare(0, 2, "r=") == 0 && f[1].compare(0, 2, "s=") == 0 &&
             f[2].compare(0, 2, "i=") == 0);
  const std::string nonce = f[0].substr(2), salt = unb64(f[1].substr(2));
  FUZZ_CHECK(nonce.compare(0, strlen(kNonce), kNonce) == 0 && nonce.size() > strlen(kNonce));
  FUZZ_CHECK(!salt.empty());
  unsigned long iterations = strtoul(f[2].c_str() + 2, nullptr, 10);
  FUZZ_CHECK(iterations >= 1 && iterations <= kMaxIterations);
  const std::string bare = "c=biws,r=" + nonce;
  FUZZ_CHECK(clientfinal.compare(0, bare.size() + 3, bare + ",p=") == 0);
  const std::string proof = unb64(clientfinal.substr(bare.size() + 3));
  FUZZ_CHECK(proof.size() == SHA256_DIGEST_LENGTH);

  unsigned char salted[SHA256_DIGEST_LENGTH];
  FUZZ_CHECK(PKCS5_PBKDF2_HMAC(kPassword, static_cast<int>(strlen(kPassword)),
                               reinterpret_cast<const unsigned char *>(salt.data()), static_cast<int>(salt.size()),
                               static_cast<int>(iterations), EVP_sha256(), sizeof salted, salted) == 1);
  const std::string saltedkey(reinterpret_cast<char *>(salted), sizeof salted);
  const std::string authmessage = std::string("n=") + kUserSent + ",r=" + kNonce + "," + serverfirst + "," + bare;
  const std::string clientkey = hmac(saltedkey, "Client Key");
  unsigned char stored[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char *>(clientkey.data()), clientkey.size(), stored);
  const std::string signature = hmac(std::string(reinterpret_cast<char *>(stored), sizeof stored), authmessage);
  for (size_t i = 0; i < proof.size(); ++i)
    FUZZ_CHECK((proof[i] ^ signature[i]) == clientkey[i]);
  return "v=" + b64(hmac(hmac(saltedkey, "Server Key"), authmessage));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0)
    return 0;
  static const Mechanism mechanisms[] = {Mechanism::kScramSha256, Mechanism::kPlain, Mechanism::kLogin,
                                         Mechanism::kXoauth2, Mechanism::kOauthbearer};
  const Mechanism m = mechanisms[data[0] % 5];
  const bool raw = (data[0] & 0x80) != 0;
  const bool scram = m == Mechanism::kScramSha256;
  std::vector<std::string> lines = split(std::string(reinterpret_cast<const char *>(data) + 1, size - 1), '\n');

  setscramnonce(kNonce);
  static const std::string token = "ya29." + std::string(3000, 't');
  Secret secret(m == Mechanism::kXoauth2 || m == Mechanism::kOauthbearer ? token : kPassword);
  SaslClient sasl(m, kUser, secret, "relay.test", 587);
  Secret out;
  if (sasl.initial(&out) < 0) {
    FUZZ_CHECK(false);  // every mechanism takes this user and secret
    return 0;
  }
  if (scram)
    FUZZ_CHECK(unb64(out.text()) == std::string("n,,n=") + kUserSent + ",r=" + kNonce);

  std::string expected;       // the correct server-final, once known
  size_t firstat = 0;         // the line it answers
  bool correctsent = false;   // it went to the client
  bool correctlast = false;   // ... as the last line, right after the server-first
  bool failed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string challenge, decoded;
    if (raw) {
      challenge = lines[i];
      decoded = unb64(trimmed(challenge));
    } else {
      decoded = !expected.empty() && lines[i] == "V" ? expected : lines[i];
      challenge = b64(decoded);
    }
    if (scram && toomanyiterations(decoded))
      return 0;
    const bool iscorrect = !expected.empty() && trimmed(challenge) == b64(expected);
    correctsent = correctsent || iscorrect;
    correctlast = iscorrect && i == firstat + 1 && i + 1 == lines.size();

    int rc = sasl.respond(challenge, &out);
    const std::string &r = out.text();
    FUZZ_CHECK(r.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(sasl.error().find(kPassword) == std::string::npos);
    if (rc < 0) {
      FUZZ_CHECK(r == "*");
      FUZZ_CHECK(!sasl.error().empty());
      failed = true;
      break;
    }
    FUZZ_CHECK(rc == 0);
    FUZZ_CHECK(isbase64(r));
    if (scram && expected.empty() && !r.empty()) {
      const std::string final = unb64(r);
      if (final.compare(0, 9, "c=biws,r=") == 0) {
        expected = serverfinal(unb64(trimmed(challenge)), final);
        firstat = i;
      }
    }
  }
  if (scram) {
    // Verified only with the right signature; with it right after the
    // server-first and nothing after, always.
    if (sasl.verified())
      FUZZ_CHECK(correctsent);
    if (correctlast && !failed)
      FUZZ_CHECK(sasl.verified());
  } else {
    FUZZ_CHECK(sasl.verified());
  }
  return 0;
}
