// Where the queues are, and how their files are read: the user's own, and
// the system spool, which root's runs deliver.
#pragma once

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <set>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "files.h"
#include "paths.h"
#include "queuefile.h"
#include "texts.h"

// A queue directory: the user's, or the system spool (in root's runs).
struct QueueDir {
  std::string path;
  bool spool = false;
  struct stat st {};
};

// The spool as root's runs may trust it: root's, and no one else may write
// there but its group. *d filled either way.
bool trustedspool(QueueDir *d);

// The queues this run may deliver: the user's, and the spool for root.
std::vector<QueueDir> queuedirs();

// How old a part-file (.ID.new: a queue file being written) must be
// before root's run removes it, when its writer is gone.
inline constexpr long long kPartAge = 3600;

struct PartFiles {
  size_t count = 0;
  long long bytes = 0;
};

// The part-files in dir that this run may see (root: all, a user: their
// own); with remove, those older than kPartAge, or dated more than
// kClockAhead ahead, that no writer holds locked are removed first, and
// not counted.
PartFiles partfiles(const std::string &dir, long long now, bool remove);

// Removes dir's part-files whose writer is gone: partfiles with remove.
void sweepparts(const std::string &dir, long long now);

// The file locked for this run alone, and still the one at its name.
bool lockedhere(const std::string &path, int fd);

// How far ahead of the clock a Next-Try or a Created may be and still be
// believed: a day past the longest backoff. Further, the clock was wrong
// when it was written.
inline constexpr long long kClockAhead = 86400 + 3600;

// m's times as a clock now may take them: a Next-Try too far ahead is due
// now, a Created too far ahead is now, so that no message waits or lives on
// for a clock that was wrong.
void clockbound(QueuedMessage *m, long long now);

// A queued file read and checked, its times bounded: in the user's queue,
// the user's own and no one else's to change; in the spool, as the spool's
// files must be, and it goes with the system's file whatever it names. 0,
// or -1 with *why set (errno ENOENT when it went since the listing).
int readentry(const QueueDir &qd, const std::string &name, QueuedMessage *m, UniqueFd *fd, std::string *why);

// Says that the queue's file at path does not go, and why: once a run,
// however often the queue is read. The file stays where it is, for its
// owner or root to look at.
void setaside(const std::string &path, const std::string &why);

// Each due message of every queue this run may deliver, until each says stop.
template <typename Each>
void eachdue(Each each) {
  long long now = time(nullptr);
  for (const QueueDir &qd : queuedirs()) {
    std::vector<std::string> names;
    if (queuednames(qd.path, &names) != 0)
      continue;
    for (const std::string &n : names) {
      QueuedMessage m;
      UniqueFd fd;
      std::string why;
      if (readentry(qd, n, &m, &fd, &why) != 0) {
        if (errno != ENOENT)  // gone since the listing: another run took it
          setaside(qd.path + "/" + n, why);
        continue;
      }
      if (m.next <= now && !each(qd, m, fd.get(), now))
        return;
    }
  }
}

// A time as the queue's lines give it, in UTC.
std::string queuetime(long long t);

// -bp: the queued messages on listing: root sees the whole spool, a user
// their own files in it.
void listqueue(FILE *listing);

// The ids this run queued itself: the relay has just put them off, so they
// do not go along on the same session.
std::set<std::string> &queuedbythisrun();
