/*
 * Hands the command line to sendbags_main, whose result becomes the exit status.
 */
#include "sendbags.h"

int main(int argc, char **argv) { return sendbags_main(argc, argv); }
