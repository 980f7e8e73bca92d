// sendbags: delivers the undeliverable-mail notices that send leaves in a bag
// directory, through send's relay, one transaction per bag.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

// The whole run of sendbags: its bags, then the sendmail front end's queue;
// the result is the exit status.
int sendbags_main(int argc, char **argv);

// What a run delivers: the bags of dirs through the relay of the
// configuration file config ("" for none: the server file's). The session's
// dialogue is shown with transcript (sendmail -q shows it with -v). For
// sendmail -q the mail log names sendmail, and logs unless the file says
// otherwise; sendbags' own run logs only where the file says so.
struct BagsRun {
  std::string config;
  std::vector<std::string> dirs;
  bool transcript = true;
  bool forsendmail = true;
};

// The bags of r delivered, their lines on standard output; the exit status.
int sendbags(const BagsRun &r);

// The same, their lines on report, and what the session prints on standard
// output going to standard error.
int deliverbags(const BagsRun &r, FILE *report);
