/*
 * Finds the configuration file for a sendmail run and serves the modes that list stored notices,
 * check alias files or start a delivery of the stored notices. Alias checks and queue runs both go
 * through configpath, while listing needs only the notice directory. Each mode returns its exit
 * status.
 */
#include "sendmailfiles.h"

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <memory>
#include <set>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "aliases.h"
#include "bagfile.h"
#include "config.h"
#include "failure.h"
#include "paths.h"
#include "sendbags.h"
#include "sendmailopts.h"
#include "texts.h"

namespace {

// A failed stat leaves its errno for checkaliases, which needs it to tell a missing file from an
// unreachable one.
bool exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

}  // namespace

std::string configpath(const SendmailOptions &o, bool quiet) {
  if (!o.configfile.empty())
    return o.configfile;
  std::string found = defaultconfig();
  if (found.empty() && !quiet) {
    std::string user = userconfig();
    sendmailsay(text::kSmNoConfigFile, user.empty() ? text::kSmUserConfigUnknown : user.c_str());
  }
  return found;
}

int listnotices(FILE *listing) {
  std::string dir = bagdir();
  if (dir.empty()) {
    sendmailsay(text::kSmNoNoticeDir);
    return sysexits::kConfig;
  }
  std::vector<std::string> names;
  std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
  if (!d && errno != ENOENT) {  // none made yet: nothing was ever stored
    // Saved first, since sendmailsay may change errno before the status is chosen from it.
    int error = errno;
    sendmailsay(text::kSmDirUnreadable, dir.c_str(), strerror(error));
    return error == EACCES || error == EPERM ? sysexits::kNoPerm : sysexits::kIoErr;
  }
  if (d && bagnames(d.get(), &names) != 0) {
    sendmailsay(text::kSmDirUnreadable, dir.c_str(), strerror(errno));
    return sysexits::kIoErr;
  }
  for (const std::string &n : names)
    fprintf(listing, text::kSmNoticeListed, dir.c_str(), n.c_str());
  fprintf(listing, text::kSmNoticeCount, names.size(), dir.c_str());
  return 0;
}

int checkaliases(const SendmailOptions &o) {
  std::string path = configpath(o, o.configfile.empty());
  if (path.empty())
    return o.configfile.empty() ? 0 : sysexits::kConfig;
  Config config;
  std::string error;
  if (readconfig(path, &config, &error) < 0) {
    sendmailsay(text::kSmSaid, error.c_str());
    return sysexits::kConfig;
  }
  // A set, so an aliases file shared by several accounts is parsed and reported once.
  std::set<std::string> files;
  for (const Account &a : config.accounts)
    if (!a.aliases.empty())
      files.insert(a.aliases);
  int status = 0;
  for (const std::string &f : files) {
    Aliases aliases;
    // A stat error other than ENOENT goes on to readaliases, so an unreachable file is not passed
    // over as absent.
    if (!exists(f) && errno == ENOENT)
      continue;  // none to check
    if (readaliases(f, &aliases, &error) < 0) {
      sendmailsay(text::kSmSaid, error.c_str());
      // The loop goes on after a bad file, so one run names them all.
      status = sysexits::kConfig;
    } else if (o.verbose > 0) {
      sendmailsay(text::kSmAliasesCount, f.c_str(), aliases.entries.size());
    }
  }
  return status;
}

int queuerun(const SendmailOptions &o) {
  std::string dir = bagdir();
  if (!dir.empty() && !exists(dir))
    return 0;  // nothing was ever stored: no file is needed, the queue names its own
  std::string path = configpath(o, true);
  if (path.empty()) {
    // No bag, no file needed: what -C queued records its own.
    std::vector<std::string> names;
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    // Only a directory read through and found empty gives 0; one that cannot be opened or read
    // falls to the error below.
    if (d && bagnames(d.get(), &names) == 0 && names.empty())
      return 0;
    // Called again, not quiet this time, only for its message.
    configpath(o);
    return sysexits::kConfig;
  }
  if (dir.empty()) {
    sendmailsay(text::kSmNoNoticeDir);
    return sysexits::kConfig;
  }
  BagsRun r;
  r.config = path;
  r.dirs = {dir};
  r.transcript = o.verbose > 0;
  return sendbags(r) == 0 ? 0 : sysexits::kTempFail;
}
