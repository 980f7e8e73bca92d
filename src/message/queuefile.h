// The user's queue: mail the relay could not take now, one file a message
// with its whole envelope, written whole or not at all.
#pragma once

#include <string>
#include <sys/stat.h>
#include <sys/types.h>
#include <vector>

#include "files.h"

// The first line of every queue file; the second is its text's length,
// fixed in width so that it is written in place once the text is.
inline constexpr char kQueueVersion[] = "send-queue 2";
inline constexpr char kQueueVersionOld[] = "send-queue 1";  // no length: read as it is
inline constexpr char kTextLengthName[] = "Text-Length: ";
inline constexpr int kTextLengthWidth = 20;

struct QueuedMessage {
  std::string id;  // the file's name in the queue directory
  long long created = 0, next = 0;
  int tries = 0;
  long long uid = -1;  // a spool file's submitter; -1 in the user's queue
  std::string reason;  // the last try's
  std::string config, account, sender;  // sender "" for the null sender
  bool sendergiven = true;  // false: a spool file's sender comes from its uid
  std::string fullname;     // a spool file's, for the From field it completes
  std::string envid, ret, body;
  std::vector<std::string> recipients;  // those still to go, "NOTIFY address"
  std::vector<std::string> done;        // those with their verdict, "address reply"
  // The header completion of the first try, so that every try sends the
  // same text: the trace line and the fields added.
  std::string received, from, date, msgid;
  bool replacefrom = false, removebcc = true;
  off_t textat = 0;  // where the message starts in the file
  off_t size = 0;    // the file's size
  long long length = -1;  // its Text-Length; -1 in an old file
};

// A recipient's NOTIFY ("" for none) and address.
std::string queuednotify(const std::string &entry);
std::string queuedaddress(const std::string &entry);
std::string queuedentry(const std::string &notify, const std::string &address);

// A value a queue file can hold: no CR, LF or NUL.
bool queuedclean(const std::string &value);

// The header of m's queue file, up to and including its empty line, its
// Text-Length m.length (0 when not known yet); -1
// with errno EINVAL when a value is not clean. A spool file (uid set)
// leaves out its empty Last-Reason and Config, and its Sender when not given.
int queuedheader(const QueuedMessage &m, std::string *out);

// Writes length as the Text-Length of the queue file fd, in place. 0, or -1
// with errno set.
int settextlength(int fd, long long length);

// A new queue id: SECONDS.PID.RANDOM; "" when no randomness could be had.
std::string newqueueid();

// The seconds before the next try after so many: 1, 5, 15, 30 minutes, then hourly.
long long retryafter(int tries);

// Stores m with the text of fd from offset at as dir/m.id (m.id made when
// empty); dir is made (0700) when missing. Without like, dir must be the
// running user's and writable by no one else (EPERM). With keep, the new file is
// locked before it takes the name, and stays open there: a rewrite of a
// file being delivered stays locked. 0, or -1 with errno set and nothing
// left behind.
// With like, the file takes its owner, group and mode (a rewrite in the
// spool keeps the sender's file the sender's), and of fd's text no more
// than m.size said (what its owner adds meanwhile stays behind). m.textat
// and m.size then describe the new file.
int writequeued(const std::string &dir, QueuedMessage &m, int fd, off_t at, UniqueFd *keep = nullptr,
                const struct stat *like = nullptr);

// The file at path read and checked; fd open on it. 0, or -1 with errno set
// (EINVAL for a file that is no queue file, or one whose text is not of its
// Text-Length: cut short or grown); *why, when given, says why.
int readqueued(const std::string &path, QueuedMessage *m, UniqueFd *fd, std::string *why = nullptr);

// The queued names in dir, oldest first by name; -1 with errno set.
int queuednames(const std::string &dir, std::vector<std::string> *names);
