// SMTP AUTH (RFC 4954): the SASL mechanisms. Secrets live in Secret
// (secret.h), which wipes itself.
#pragma once

#include <memory>
#include <string>

#include "base64.h"
#include "secret.h"

enum class Mechanism { kNone, kScramSha256, kPlain, kLogin, kXoauth2, kOauthbearer };

// "SCRAM-SHA-256", "PLAIN", "LOGIN", "XOAUTH2", "OAUTHBEARER".
const char *mechanismname(Mechanism mechanism);
// The mechanism named by the `auth` keyword's value (any case; "on" is
// kNone, meaning the strongest in common), false for an unknown word.
bool parsemechanism(const std::string &word, Mechanism *mechanism);
// The mechanism to use given the parameters of the relay's AUTH capability
// (space-separated names, any case): the wanted one if offered; for kNone
// (auth on) the first offered of SCRAM-SHA-256, PLAIN, LOGIN (the bearer-token
// mechanisms only when named). kNone when there is none in common.
Mechanism choosemechanism(const std::string &offered, Mechanism wanted);

// One SASL exchange for the client, fed the relay's 334 challenges.
class SaslClient {
 public:
  // host and port are for OAUTHBEARER's fields.
  SaslClient(Mechanism mechanism, const std::string &user, const Secret &password, const std::string &host, int port);
  ~SaslClient();
  // The initial response, base64-encoded, into *out (empty when the
  // mechanism has none, as LOGIN); -1 with error() set when the exchange
  // cannot start (a user name or password that SCRAM cannot take yet).
  int initial(Secret *out);
  // The response to a 334 challenge (the base64 text after "334 "), base64,
  // into *out ("" for an empty line, "*" to cancel); -1 with error() set
  // when the challenge is malformed or the relay's SCRAM signature is wrong
  // (then *out is "*", the cancel line to send).
  int respond(const std::string &challenge, Secret *out);
  // After the relay's 235: false when it never proved that it knows the
  // password (SCRAM without a verified server signature), with error() set.
  bool verified();
  const std::string &error() const { return error_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::string error_;
};

// For tests: the SCRAM-SHA-256 client nonce, instead of random bytes.
void setscramnonce(const std::string &nonce);
