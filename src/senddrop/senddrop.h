// The system spool's helper: one message and its envelope, on standard
// input, stored as a queue file in the spool in the caller's name.
#pragma once

#include <string>

inline constexpr char kSpoolDir[] = "/var/spool/send";
inline constexpr char kDropHelper[] = "/usr/libexec/send/senddrop";
inline constexpr char kSpoolLimitFile[] = "/etc/send/spool-limit";

struct DropPaths {
  std::string spool;  // the spool directory
  std::string limit;  // the file of root's limit on a spool file's size
  std::string id;     // the queue id to take; made afresh when empty
};

// Root's limits on the spool, from its limit file: the largest file, and
// what one user's files in the spool may hold together (part-files too).
struct SpoolLimits {
  unsigned long long file = 50ull << 20;
  unsigned long long userfiles = 1000;
  unsigned long long userbytes = 200ull << 20;
};

// Exit statuses, as <sysexits.h> numbers them.
inline constexpr int kDropRefusedStatus = 65;  // EX_DATAERR
inline constexpr int kDropCannotCreate = 73;   // EX_CANTCREAT
inline constexpr int kDropTryLater = 75;       // EX_TEMPFAIL
inline constexpr int kDropConfig = 78;         // EX_CONFIG

// Reads the envelope and message from in and stores them in paths.spool;
// the queue id on a line to out, or one line to err. The exit status.
int senddrop(int in, int out, int err, const DropPaths &paths);

// Root's limit on a spool file's size, from path as the helper reads it:
// the default when there is no such file. 0, or -1 with *why set.
int spoollimit(const std::string &path, unsigned long long *limit, std::string *why);
