// The undeliverable-mail notice for the refused recipients, stored as a
// batch file in the bag directory.
#pragma once

#include <string>
#include <vector>

#include "files.h"
#include "message.h"
#include "texts.h"

// A recipient the relay refused, and its reply.
struct Refusal {
  std::string address;
  std::string reason;
};

// What a notice says, and to whom: all it is made of.
struct Notice {
  const text::NoticeWords *words = &text::kUndeliverable;  // what kind of notice it is
  std::string to;      // its recipient: the message's sender
  std::string domain;  // it comes from MAILER-DAEMON@domain; "" for mailer-daemon@host
  std::string host;    // the local host's name
  bool rfc5322date = false;  // its Date in RFC 5322's form, else the long-standing one
  std::vector<Refusal> refused;
  const MessageCopy *copy = nullptr;  // the message's copy that follows it; null for none
};

// The notice's text, without the copy.
std::string noticetext(const Notice &n);

// Stores the notice and its copy as a bag in bagdir, its path in *stored
// when given (else left as it is); reports a failure itself. Always 0: the
// dialogue is over, whatever happens to the notice.
int storenotice(const Notice &n, const char *bagdir, std::string *stored = nullptr);

// The notice for its delivery at once (sendmail): its text, and its bag,
// locked from its creation until the relay's verdict on it, as sendbags
// locks the bags it delivers; or, when no bag could be stored, the text
// alone, held here, and why.
struct HeldNotice {
  std::string text;  // the notice and the copy, as the relay gets them
  std::string bag;   // its path; "" when it could not be stored
  UniqueFd lock;
  std::string why;   // why it could not be: the error
};
// bagfault: why bagdir cannot take it ("" when it can).
void holdnotice(const Notice &n, const char *bagdir, const std::string &bagfault, HeldNotice *held);
