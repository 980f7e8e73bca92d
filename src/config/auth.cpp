// SASL for SMTP AUTH: the mechanisms and the client side of each exchange.
#include "auth.h"

#include <cstring>

#include "ascii.h"
#include "crypto.h"

namespace {

// Wipes a fixed buffer of key material when it goes.
template <size_t N>
struct Key {
  unsigned char bytes[N];
  ~Key() { explicit_bzero(bytes, N); }
};

// Guards the bearer messages, where byte 0x01 separates the fields and one inside a value could
// end it early. The loop variable is unsigned so that UTF-8 bytes from 0x80 up pass instead of
// comparing as negative numbers.
bool hascontrol(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return true;
  return false;
}

// RFC 5802's saslname: ',' and '=' escaped.
std::string saslname(const std::string &user) {
  // The user name a,b=c gives a=2Cb=3Dc. No bare comma is left, so the name cannot run into the
  // next attribute.
  std::string out;
  for (char c : user) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

std::string &testnonce() {
  static std::string nonce;
  return nonce;
}

constexpr unsigned long kMaxIterations = 1000000;

}  // namespace

void setscramnonce(const std::string &nonce) { testnonce() = nonce; }

// --- mechanisms -------------------------------------------------------------

const char *mechanismname(Mechanism mechanism) {
  switch (mechanism) {
    case Mechanism::kScramSha256:
      return "SCRAM-SHA-256";
    case Mechanism::kPlain:
      return "PLAIN";
    case Mechanism::kLogin:
      return "LOGIN";
    case Mechanism::kXoauth2:
      return "XOAUTH2";
    case Mechanism::kOauthbearer:
      return "OAUTHBEARER";
    case Mechanism::kNone:
      break;
  }
  return "";
}

bool parsemechanism(const std::string &word, Mechanism *mechanism) {
  static const Mechanism all[] = {Mechanism::kScramSha256, Mechanism::kPlain, Mechanism::kLogin,
                                  Mechanism::kXoauth2, Mechanism::kOauthbearer};
  // The word "on" becomes kNone, which choosemechanism takes as leave to pick one itself. An
  // unknown word leaves *mechanism as it was.
  if (sameascii(word, "on")) {
    *mechanism = Mechanism::kNone;
    return true;
  }
  for (Mechanism each : all)
    if (sameascii(word, mechanismname(each))) {
      *mechanism = each;
      return true;
    }
  return false;
}

Mechanism choosemechanism(const std::string &offered, Mechanism wanted) {
  // Compares whole words, so an offer of SCRAM-SHA-256-PLUS does not count as SCRAM-SHA-256. In
  // "PLAIN LOGIN" the words run from 0 to 5 and from 6 to 11; at then becomes 12, past the end,
  // and the loop stops.
  auto isoffered = [&offered](Mechanism m) {
    size_t at = 0;
    while (at < offered.size()) {
      size_t end = offered.find_first_of(" \t", at);
      if (end == std::string::npos)
        end = offered.size();
      if (sameascii(offered.substr(at, end - at), mechanismname(m)))
        return true;
      at = end + 1;
    }
    return false;
  };
  if (wanted != Mechanism::kNone)
    return isoffered(wanted) ? wanted : Mechanism::kNone;
  // The order is the preference. The bearer mechanisms are left out because they send the secret
  // as an access token, so they have to be asked for by name.
  for (Mechanism m : {Mechanism::kScramSha256, Mechanism::kPlain, Mechanism::kLogin})
    if (isoffered(m))
      return m;
  return Mechanism::kNone;
}

// --- SaslClient -------------------------------------------------------------

struct SaslClient::State {
  Mechanism mechanism;
  std::string user;
  // A reference, not a copy: the Secret given to the constructor must outlive the client, since
  // initial and respond read it later.
  const Secret &password;
  std::string host;
  int port;
  int challenges = 0;  // 334s answered so far
  bool reported = false;  // a bearer mechanism's error report came
  // SCRAM
  Secret prepared;  // the password after SASLprep
  // Empty until scraminitial succeeds, and so also the sign that the exchange has begun. It is
  // kept because the AuthMessage must repeat the bytes sent.
  std::string clientfirstbare;
  std::string authmessage;
  Key<kSha256Size> serversignature;
  bool expectfinal = false;  // the client-final went out
  bool verified = false;
  bool done = false;  // v= checked, or the exchange failed

  State(Mechanism m, const std::string &u, const Secret &p, const std::string &h, int pt)
      : mechanism(m), user(u), password(p), host(h), port(pt) {}

  // Each mechanism's initial response, base64, into *out: "", or why it
  // cannot be made (out then untouched).
  std::string plaininitial(Secret *out) const;
  std::string bearerinitial(Secret *out) const;  // XOAUTH2 and OAUTHBEARER
  std::string scraminitial(Secret *out);  // the user and password prepared at the first
  // SCRAM-SHA-256's answer to a challenge (base64, blanks trimmed): the
  // client-final into *out, or the server-final checked; "", or why the
  // exchange fails.
  std::string scramanswer(const std::string &challenge, Secret *out);
};

SaslClient::SaslClient(Mechanism mechanism, const std::string &user, const Secret &password, const std::string &host,
                       int port)
    : state_(std::make_unique<State>(mechanism, user, password, host, port)) {}

SaslClient::~SaslClient() = default;

namespace {

// SCRAM's client-first-message-bare, with a fresh nonce unless a test set one.
bool scramfirst(const std::string &user, std::string *bare, std::string *error) {
  std::string nonce = testnonce();
  if (nonce.empty()) {
    // 24 bytes make exactly 32 base64 characters without padding, and that alphabet has no comma,
    // so the nonce cannot end its own attribute.
    unsigned char raw[24];
    const SendCrypto *c = crypto();
    if (c == nullptr || c->random(raw, sizeof raw) != 1) {
      *error = "cannot get random bytes for the SCRAM-SHA-256 nonce";
      return false;
    }
    Secret text;
    base64encode(raw, sizeof raw, &text);
    nonce = text.text();
  }
  *bare = "n=" + saslname(user) + ",r=" + nonce;
  return true;
}

// SASLprep of a user name (a query: unassigned code points pass) or a
// password (a stored string: they do not), as RFC 5802 has them. The reason
// it is refused, or "": a reason never quotes the text.
std::string saslprep(const std::string &in, bool stored, Secret *out) {
  out->wipe();
  const SendCrypto *c = crypto();
  if (c == nullptr)
    return "OpenSSL's module is not available";
  // NFKC may lengthen it (U+FDFA gives 18 characters): grow until it fits.
  for (size_t cap = in.size() + in.size() / 2 + 16;; cap *= 2) {
    // Eight input bytes start with room for 28 and go on through 56, 112, 224 and 448 to 896. That
    // is past the limit of 576, so a result that still does not fit is then reported as a failure
    // instead of being retried.
    Secret room;
    room.text().resize(cap);
    long n = c->saslprep(in.data(), in.size(), stored ? 1 : 0, room.text().data(), cap);
    if (n == kSaslprepShort && cap < 64 * in.size() + 64)
      continue;
    if (n == 0)
      return "nothing is left of it after SASLprep";
    if (n > 0) {
      room.text().resize(static_cast<size_t>(n));
      *out = std::move(room);
      return "";
    }
    switch (n) {
      case kSaslprepProhibited:
        return "it holds a character that SASLprep prohibits (RFC 4013 2.3)";
      case kSaslprepBidi:
        return "it breaks SASLprep's bidirectional rule (RFC 4013 2.4)";
      case kSaslprepUnassigned:
        return "it holds a code point unassigned in Unicode 3.2, which SASLprep refuses in a password (RFC 4013 2.5)";
      case kSaslprepNotUtf8:
        return "it is not UTF-8";
      default:
        return "SASLprep failed";
    }
  }
}

// The value of attribute `name` at *at in a comma-separated message, moving
// *at past it; false when the attribute there is another.
bool attribute(const std::string &msg, size_t *at, char name, std::string *value) {
  // For "r=abc,s=xyz" and *at 0 this gives abc and moves *at to 6, the s. Only a comma ends a
  // value, so base64 padding stays in it. After the last attribute *at is the message's size, and
  // the next call fails on the length test before it indexes anything.
  if (*at + 2 > msg.size() || msg[*at] != name || msg[*at + 1] != '=')
    return false;
  size_t end = msg.find(',', *at + 2);
  if (end == std::string::npos)
    end = msg.size();
  *value = msg.substr(*at + 2, end - *at - 2);
  *at = end < msg.size() ? end + 1 : end;
  return true;
}

bool hmacsha256(const unsigned char *key, size_t keylen, const void *data, size_t n, unsigned char *md) {
  return crypto()->hmacsha256(key, keylen, static_cast<const unsigned char *>(data), n, md) == 1;
}

// The relay's server-final-message: "" when it holds the signature
// expected, else why the exchange fails.
std::string scramverify(const std::string &msg, const unsigned char *expected) {
  size_t at = 0;
  std::string value;
  if (attribute(msg, &at, 'e', &value)) {
    // Only the words RFC 5802 defines: anything else could be any text.
    static const char *const known[] = {"invalid-encoding", "extensions-not-supported", "invalid-proof",
                                        "channel-bindings-dont-match", "server-does-support-channel-binding",
                                        "channel-binding-not-supported", "unsupported-channel-binding-type",
                                        "unknown-user", "invalid-username-encoding", "no-resources", "other-error"};
    for (const char *word : known)
      if (value == word)
        return "the relay refused SCRAM-SHA-256: " + value;
    return "the relay refused SCRAM-SHA-256";
  }
  if (!attribute(msg, &at, 'v', &value))
    return "the relay's final SCRAM-SHA-256 message has no signature";
  Secret signature;
  // The length is tested first because equal is told to compare kSha256Size bytes, more than a
  // shorter signature holds.
  if (!base64decode(value, &signature) || signature.text().size() != kSha256Size ||
      crypto()->equal(signature.text().data(), expected, kSha256Size) != 1)
    return "the relay's SCRAM-SHA-256 signature is wrong: it does not know the password";
  return "";
}

// The relay's server-first-message: r=NONCE,s=SALT,i=COUNT[,extensions].
struct ServerFirst {
  std::string nonce;
  Secret salt;
  unsigned long iterations = 0;
};

// *first from msg, its nonce an extension of the one in clientfirstbare:
// "", else why the exchange fails.
std::string parseserverfirst(const std::string &msg, const std::string &clientfirstbare, ServerFirst *first) {
  size_t at = 0;
  std::string salttext, count;
  if (msg.compare(0, 2, "m=") == 0)
    return "the relay's SCRAM-SHA-256 challenge has an extension that must be understood";
  // Each call starts where the one before left at, which enforces the order r, s, i. What follows
  // the count is not looked at, so trailing extensions are accepted.
  if (!attribute(msg, &at, 'r', &first->nonce) || !attribute(msg, &at, 's', &salttext) ||
      !attribute(msg, &at, 'i', &count))
    return "the relay's SCRAM-SHA-256 challenge is not r=...,s=...,i=...";
  const std::string &nonce = first->nonce;
  // The first ",r=" is the real separator, because saslname has turned the commas of the user name
  // into =2C.
  const std::string ournonce = clientfirstbare.substr(clientfirstbare.find(",r=") + 3);
  if (nonce.size() <= ournonce.size() || nonce.compare(0, ournonce.size(), ournonce) != 0)
    return "the relay's SCRAM-SHA-256 nonce does not start with ours";
  for (unsigned char c : nonce)
    if (c < 0x21 || c > 0x7e)
      return "the relay's SCRAM-SHA-256 nonce has a character it may not have";
  if (!base64decode(salttext, &first->salt) || first->salt.text().empty())
    return "the relay's SCRAM-SHA-256 salt is not valid base64";
  unsigned long iterations = 0;
  // Seven digits are enough for 1000000. A longer count still goes through the loop and may wrap,
  // without effect, because countok is already false. 0100 is refused for its leading zero,
  // 1000001 by the range test.
  bool countok = !count.empty() && count.size() <= 7 && count[0] != '0';
  for (char c : count) {
    if (c < '0' || c > '9') {
      countok = false;
      break;
    }
    iterations = iterations * 10 + static_cast<unsigned long>(c - '0');
  }
  if (!countok || iterations < 1 || iterations > kMaxIterations)
    return "the relay's SCRAM-SHA-256 iteration count is not a number from 1 to " + std::to_string(kMaxIterations);
  first->iterations = iterations;
  return "";
}

// The client-final-message, base64, into *out, for the messages so far
// (client-first-bare and server-first) and the prepared password; the
// AuthMessage into *authmessage and the signature the relay must send into
// serversignature. "", else why the exchange fails.
std::string scramfinal(const ServerFirst &first, const std::string &messages, const std::string &password,
                       std::string *authmessage, unsigned char *serversignature, Secret *out) {
  // The text biws is base64 for the "n,," that scraminitial puts before its message; RFC 5802 has
  // it echoed here. The AuthMessage joins client-first-bare, server-first and this text with
  // commas, byte for byte as exchanged: a single difference would make both signatures wrong.
  const std::string finalbare = "c=biws,r=" + first.nonce;
  *authmessage = messages + "," + finalbare;
  const std::string &salt = first.salt.text();
  Key<kSha256Size> salted, clientkey, storedkey, clientsignature, proof, serverkey;
  const SendCrypto *c = crypto();
  // Each step feeds later ones, and the chain stops at the first failure. Password, salt and count
  // give the salted key. From it come the client key, whose hash signs the AuthMessage, and the
  // server key, whose signature over the same text is kept for scramverify. The 10 is the length
  // of either label without its final NUL.
  if (c == nullptr ||
      c->pbkdf2sha256(password.data(), password.size(), reinterpret_cast<const unsigned char *>(salt.data()),
                      salt.size(), static_cast<unsigned>(first.iterations), salted.bytes) != 1 ||
      !hmacsha256(salted.bytes, sizeof salted.bytes, "Client Key", 10, clientkey.bytes) ||
      c->sha256(clientkey.bytes, sizeof clientkey.bytes, storedkey.bytes) != 1 ||
      !hmacsha256(storedkey.bytes, sizeof storedkey.bytes, authmessage->data(), authmessage->size(),
                  clientsignature.bytes) ||
      !hmacsha256(salted.bytes, sizeof salted.bytes, "Server Key", 10, serverkey.bytes) ||
      !hmacsha256(serverkey.bytes, sizeof serverkey.bytes, authmessage->data(), authmessage->size(),
                  serversignature))
    return "OpenSSL could not compute the SCRAM-SHA-256 keys";
  // A relay that holds only the hash of the client key can compute the same signature, undo the
  // XOR and compare hashes, so neither the password nor the bare client key is sent.
  for (size_t i = 0; i < sizeof proof.bytes; ++i)
    proof.bytes[i] = clientkey.bytes[i] ^ clientsignature.bytes[i];
  Secret prooftext, final;
  base64encode(proof.bytes, sizeof proof.bytes, &prooftext);
  final.text().reserve(finalbare.size() + 3 + prooftext.text().size());
  final.text() += finalbare;
  final.text() += ",p=";
  final.text() += prooftext.text();
  base64encode(final.text(), out);
  return "";
}

}  // namespace

std::string SaslClient::State::plaininitial(Secret *out) const {
  if (user.find('\0') != std::string::npos || password.text().find('\0') != std::string::npos)
    return "PLAIN cannot take a user name or password with a NUL byte";
  Secret message;
  // Reserving the full size keeps the string from growing once the password is in it, which would
  // leave a copy in freed memory. For user bob and password pw it is 3 + 2 + 2 = 7 bytes: NUL,
  // bob, NUL, pw. The empty field before the first NUL asks for no separate authorization
  // identity.
  message.text().reserve(user.size() + password.text().size() + 2);
  message.text() += '\0';
  message.text() += user;
  message.text() += '\0';
  message.text() += password.text();
  base64encode(message.text(), out);
  return "";
}

std::string SaslClient::State::bearerinitial(Secret *out) const {
  const std::string &token = password.text();
  if (hascontrol(user) || hascontrol(token) || hascontrol(host))
    return std::string(mechanismname(mechanism)) + " cannot take a user name or token with a control character";
  Secret message;
  std::string head, tail = "\x01\x01";
  // User bob and token T give, for XOAUTH2, user=bob, 0x01, auth=Bearer T, 0x01, 0x01. The
  // literals are split after \x01 because a hex escape takes in the hex digits that follow it, and
  // the a of auth is one.
  if (mechanism == Mechanism::kXoauth2)
    head = "user=" + user + "\x01" "auth=Bearer ";
  else
    head = "n,a=" + saslname(user) + ",\x01" "host=" + host + "\x01" "port=" + std::to_string(port) +
           "\x01" "auth=Bearer ";
  message.text().reserve(head.size() + token.size() + tail.size());
  message.text() += head;
  message.text() += token;
  message.text() += tail;
  base64encode(message.text(), out);
  return "";
}

std::string SaslClient::State::scraminitial(Secret *out) {
  // A second call sends the same message with the same nonce, since the relay's reply must extend
  // the nonce kept here. A failure leaves clientfirstbare empty, so a later call starts afresh.
  if (clientfirstbare.empty()) {
    Secret prepareduser;
    std::string why = saslprep(user, false, &prepareduser);
    if (!why.empty())
      return "SCRAM-SHA-256 cannot take the user name: " + why;
    why = saslprep(password.text(), true, &prepared);
    if (!why.empty())
      return "SCRAM-SHA-256 cannot take the password: " + why;
    if (!scramfirst(prepareduser.text(), &clientfirstbare, &why))
      return why;
  }
  base64encode("n,," + clientfirstbare, out);
  return "";
}

std::string SaslClient::State::scramanswer(const std::string &challenge, Secret *out) {
  Secret decoded;
  if (!base64decode(challenge, &decoded))
    return "the relay's SCRAM-SHA-256 challenge is not valid base64";
  const std::string &msg = decoded.text();
  if (msg.find('\0') != std::string::npos)
    return "the relay's SCRAM-SHA-256 challenge holds a NUL byte";
  // Both relay messages come through this method, and expectfinal tells which is due. When the
  // signature matches, *out stays empty as respond left it, and that empty line is the answer.
  if (expectfinal) {
    std::string why = scramverify(msg, serversignature.bytes);
    if (!why.empty())
      return why;
    verified = true;
    done = true;
    return "";
  }
  if (clientfirstbare.empty())
    return "the relay sent a SCRAM-SHA-256 challenge before the exchange began";
  ServerFirst first;
  std::string why = parseserverfirst(msg, clientfirstbare, &first);
  if (why.empty())
    why = scramfinal(first, clientfirstbare + "," + msg, prepared.text(), &authmessage, serversignature.bytes, out);
  if (!why.empty())
    return why;
  // Set only after scramfinal succeeds, so scramverify is not reached before there is a signature
  // to compare with.
  expectfinal = true;
  return "";
}

int SaslClient::initial(Secret *out) {
  State &s = *state_;
  out->wipe();
  std::string why = "no SASL mechanism was chosen";
  switch (s.mechanism) {
    case Mechanism::kPlain:
      why = s.plaininitial(out);
      break;
    case Mechanism::kLogin:
      // LOGIN has no initial response: *out stays empty, and respond sends the user name and
      // password.
      return 0;
    case Mechanism::kXoauth2:
    case Mechanism::kOauthbearer:
      why = s.bearerinitial(out);
      break;
    case Mechanism::kScramSha256:
      why = s.scraminitial(out);
      break;
    case Mechanism::kNone:
      break;
  }
  if (why.empty())
    return 0;
  error_ = why;
  return -1;
}

int SaslClient::respond(const std::string &challenge, Secret *out) {
  State &s = *state_;
  out->wipe();
  // Failures in respond end here with "*" in *out, the line that cancels an AUTH exchange,
  // replacing any answer partly made. Callers also pass error_ itself as why, which works because
  // assigning a string to itself changes nothing.
  auto fail = [&](const std::string &why) {
    error_ = why;
    s.done = true;
    out->text() = "*";
    return -1;
  };
  // Tolerates the blanks a relay may leave after its challenge.
  std::string text = challenge;
  while (!text.empty() && strchr(" \t\r\n", text.back()) != nullptr)
    text.pop_back();
  // seen is the number of challenges before this one, so LOGIN sends the user name at 0, the
  // password at 1, and fails from 2 on.
  const int seen = s.challenges++;
  switch (s.mechanism) {
    case Mechanism::kPlain:
      // An empty challenge asks for the initial response again.
      if (seen == 0 && text.empty())
        return initial(out) < 0 ? fail(error_) : 0;
      return fail("the relay sent a challenge that PLAIN does not have");
    case Mechanism::kLogin:
      // Its prompts ("Username:", "Password:") vary from relay to relay.
      if (seen == 0)
        base64encode(s.user, out);
      else if (seen == 1)
        base64encode(s.password.text(), out);
      else
        return fail("the relay sent more challenges than LOGIN has");
      return 0;
    case Mechanism::kXoauth2:
    case Mechanism::kOauthbearer:
      // An empty first challenge asks for the initial response. Any other challenge is taken as
      // the error report and answered with an empty line, but only once.
      if (seen == 0 && text.empty())
        return initial(out) < 0 ? fail(error_) : 0;
      // The relay's error report: an empty line gets its final reply.
      if (s.reported)
        return fail(std::string("the relay sent more challenges than ") + mechanismname(s.mechanism) + " has");
      s.reported = true;
      return 0;
    case Mechanism::kNone:
      return fail("no SASL mechanism was chosen");
    case Mechanism::kScramSha256:
      break;
  }
  // A checked server-final and any failure both set done, so no further answer follows either.
  if (s.done)
    return fail("the relay sent a challenge after the end of SCRAM-SHA-256");
  if (!s.expectfinal && text.empty() && seen == 0)
    return initial(out) < 0 ? fail(error_) : 0;
  std::string why = s.scramanswer(text, out);
  return why.empty() ? 0 : fail(why);
}

bool SaslClient::verified() {
  // Only SCRAM-SHA-256 makes the relay prove itself, so the other mechanisms pass at once. If the
  // relay reports success straight after the client-final, without sending its signature in a
  // challenge, verified is still unset and the result is false, with the reason in error_.
  if (state_->mechanism != Mechanism::kScramSha256 || state_->verified)
    return true;
  error_ = "the relay accepted SCRAM-SHA-256 without proving that it knows the password";
  return false;
}
