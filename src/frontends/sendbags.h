// sendbags: delivers the undeliverable-mail notices that send leaves in a bag
// directory, through send's relay, one transaction per bag.
#pragma once

// The whole run of sendbags; the result is the exit status.
int sendbags_main(int argc, char **argv);
// The same, the session's dialogue left out unless transcript is set
// (sendmail -q, which shows it with -v); with withqueue, the sendmail
// front end's queue goes after the bags (sendmail -q sends it itself).
int sendbags_run(int argc, char **argv, bool transcript, bool withqueue = false);
