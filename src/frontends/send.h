// The mail submitter's start-up and options, and the driver of a run.
#pragma once

struct Run;

// The whole run; the result is the exit status.
int send_main(int argc, char **argv);

// Sets up run from the environment and the command line: 0 to go on, else
// the exit status, after the reason was printed.
int startup(Run &run, int argc, char **argv);
