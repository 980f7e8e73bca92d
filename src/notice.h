// The undeliverable-mail notice for the refused recipients, stored as a
// batch file in the bag directory.
#pragma once

struct Run;

// Composes the notice into run.bouncenote.
void composenotice(Run &run);
// Composes and stores it; reports a failure itself. Always 0: the dialogue
// is over, whatever happens to the notice.
int writebounce(Run &run);
