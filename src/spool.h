// The system spool: mail for the system's configuration waits there, handed
// over by a set-group-id helper that writes nothing else, and root's runs
// deliver it with the system's file whoever sent it.
#pragma once

#include <string>
#include <sys/stat.h>
#include <vector>

struct QueuedMessage;

inline constexpr char kSystemConfig[] = "/etc/send.conf";
inline constexpr char kSpoolDir[] = "/var/spool/send";
inline constexpr char kDropHelper[] = "/usr/libexec/send/senddrop";

// What a caller gives the helper: the fields it accepts, in its order.
struct DropEnvelope {
  bool sendergiven = false;
  std::string sender, account, envid, ret, body, fullname;
  std::vector<std::string> recipients;  // "NOTIFY address", "-" for none
  // A first try's header completion, so that later tries send the same.
  bool completed = false;
  std::string received, from, date, msgid;
  bool replacefrom = false, removebcc = true;
};

// Hands the text of fd (from its start) with e to the helper: 0 with *id
// set, else the helper's exit status (75 when it cannot be run), after it
// said why on standard error.
int droptospool(const DropEnvelope &e, int fd, std::string *id);

// Whether a spooled file, open as fd (st its fstat) and read into m, may be
// delivered: a regular file of one link, of the spool's group, that its
// owner's uid names. "" when it may, else why not.
std::string spoolfault(const struct stat &st, const struct stat &dir, const QueuedMessage &m);
