// A notice that waits in the user's queue rather than as a bag: for a
// message whose configuration a plain sendmail -q would not find.
#pragma once

#include <string>

#include "notice.h"

struct Account;
struct Relay;

// Whether a notice for a message of the configuration file config waits
// in the queue rather than as a bag: the queue records its configuration,
// which a plain sendmail -q would not find (nor the system's, whose notices
// stay bags). account: the notice's, null for none (a bag then).
bool noticequeued(const std::string &config, const Account *account);

// The notice n queued in the user's queue, from the null sender, due now,
// with config and relay's account, named as relay's session names them. 0
// with *id set, or -1 with errno set.
int queuenotice(const Relay &relay, const std::string &config, const Notice &n, std::string *id);
