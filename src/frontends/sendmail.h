// The sendmail-compatible front end: what cron, mail user agents, git
// send-email and the scripting languages call as /usr/sbin/sendmail, on the
// same engine as send, with sysexits(3) statuses and nothing on standard
// output.
#pragma once

// The whole run under the name sendmail; the result is the exit status.
int sendmail_main(int argc, char **argv);
