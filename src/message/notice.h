// The undeliverable-mail notice for the refused recipients, stored as a
// batch file in the bag directory.
#pragma once

#include <string>

#include "files.h"

struct Run;

// Composes the notice into run.bouncenote.
void composenotice(Run &run);
// Composes and stores it, its path in *stored when given (else left as it
// is); reports a failure itself. Always 0: the dialogue is over, whatever
// happens to the notice.
int writebounce(Run &run, std::string *stored = nullptr);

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
void holdnotice(Run &run, HeldNotice *held);
