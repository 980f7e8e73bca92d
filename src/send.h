// The mail submitter: start-up, the mail transaction, the undeliverable-mail
// notice, bag-directory files and time stamps.
#pragma once

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

inline constexpr int kTextSize = 256;         // names, addresses, paths
inline constexpr int kCommandSize = 1024;     // one command line
inline constexpr int kLineSize = 2048;        // one reply or input line
inline constexpr int kCopySize = 16000;       // the message copy
inline constexpr int kCopyBound = 12000;      // no line is copied past this
inline constexpr int kMaxRecipients = 256;
inline constexpr int kBagDirMax = 242;        // directory text that fits a bag path
inline constexpr char kPathSeparator = '/';

struct recipient {
  char address[kTextSize];
  int32_t accepted;
  char reason[kTextSize];
};

// Process-wide state of a run.
extern recipient whoto[kMaxRecipients];
extern int32_t whotocount;
extern char whofrom[kTextSize];
extern char host_name[kTextSize];
extern char bagdir[kTextSize];
extern char bouncemsg[kCopySize];
extern int32_t bounceofs;
extern std::string bouncenote;

// The whole run; the result is the exit status.
int send_main(int argc, char **argv);

// Message text: sends standard input as the data phase does (when sock is
// 0 or more) and builds the message copy with the given line end.
void sendtext(FILE *in, int sock, const char *eol);
int copylength();
void resetcopy();

// The notice for the refused recipients; composenotice() fills bouncenote.
void composenotice();
int writebounce();

// Time stamps, always UTC with English month names.
const char *formatunixdate(time_t t);
const char *currentunixdate();
const char *receivedline();

// Bag-directory files.
FILE *uniquefileopen(const char *dir, const char *ext);
FILE *uniquefile(const char *dir);
FILE *uniquetemp(const char *dir);
void makepath(const char *path);
int strneql(const char *a, const char *b, int n);
int lower(int c);
