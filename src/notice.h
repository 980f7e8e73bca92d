// The undeliverable-mail notice for the refused recipients, stored as a
// batch file in the bag directory.
#pragma once

#include <string>

struct Run;

// Composes the notice into run.bouncenote.
void composenotice(Run &run);
// Composes and stores it, its path in *stored when given (else left as it
// is); reports a failure itself. Always 0: the dialogue is over, whatever
// happens to the notice.
int writebounce(Run &run, std::string *stored = nullptr);
