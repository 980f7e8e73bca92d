#include "bagfile.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "ascii.h"
#include "files.h"
#include "sizes.h"

namespace {

constexpr size_t kPathSize = 256;
static_assert(kBagDirMax + 1 + 8 + sizeof kBagExt <= kPathSize, "a bag's path fits its buffer");
constexpr char kRmail[] = "#! rmail ";
constexpr size_t kCountDigitsMax = 18;  // always fits unsigned long long
constexpr size_t kAddressMax = kTextSize - 1;
constexpr char kHexDigits[] = "0123456789abcdef";
constexpr size_t kBagExtLen = sizeof kBagExt - 1;
constexpr int kMaxFailedCreates = 100;
constexpr long kMaxTakenNames = 1L << 20;

// The first number tried: the time's low 24 bits and the clock's low 8.
uint32_t clocknumber() {
  clock_t c = clock();
  time_t t = time(nullptr);
  // (T * 256 + c rem 256) mod 2^32; unsigned arithmetic wraps as needed.
  return static_cast<uint32_t>(t) * 256u + static_cast<uint32_t>(static_cast<int32_t>(c % 256));
}

// dir/NUMBER.ext into path; false when it does not fit.
bool makename(const char *dir, const char *ext, uint32_t number, char *path) {
  static const char kCurrentDir[] = {'.', kPathSeparator, '\0'};
  if (dir == nullptr || *dir == '\0')
    dir = kCurrentDir;
  size_t dirlen = trimmeddirlength(dir);
  // directory, separator, eight digits, extension, NUL
  if (dirlen + 1 + 8 + strlen(ext) + 1 > kPathSize) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(path, dir, dirlen);
  snprintf(path + dirlen, kPathSize - dirlen, "%c%lx%s", kPathSeparator, static_cast<unsigned long>(number), ext);
  return true;
}

void makedir(const char *dir) {
  char path[kPathSize];
  if (dir == nullptr || *dir == '\0')
    return;
  size_t dirlen = trimmeddirlength(dir);
  if (dirlen >= sizeof path)
    return;
  memcpy(path, dir, dirlen);
  path[dirlen] = '\0';
  mkdir(path, 0700);
}

// Creates a new file with a unique name; its descriptor, or -1. A name that
// exists, a symlink included, is never opened, followed or emptied: the next
// number is taken instead, so taken names cost one call each.
int openunique(const char *dir, const char *ext, char *path, uint32_t *taken_number = nullptr) {
  makedir(dir);
  uint32_t number = clocknumber();
  // Many notices within one second to one directory (a queue run's) start
  // after the last this run took there, not at the names before it.
  static std::string lastdir;
  static uint32_t last = 0;
  const char *here = dir != nullptr ? dir : "";
  if (lastdir == here && last - number < static_cast<uint32_t>(kMaxTakenNames))
    number = last + 1;
  int failures = 0;
  for (long taken = 0; taken < kMaxTakenNames; ++number) {
    if (!makename(dir, ext, number, path))
      return -1;
    // The owner's alone: a notice carries a copy of the mail.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (taken_number != nullptr)
        *taken_number = number;
      last = number;
      lastdir = here;
      return fd;
    }
    if (errno == EEXIST) {
      ++taken;
      continue;
    }
    if (++failures >= kMaxFailedCreates)
      return -1;
  }
  errno = EEXIST;
  return -1;
}

// Gives the complete temporary file fd its .BAG name in the directory at,
// never replacing a file: its own number, or the next free one.
int publish(const char *dir, int at, int fd, const char *tmppath, uint32_t number, std::string *stored) {
  char path[kPathSize];
  for (long taken = 0; taken < kMaxTakenNames; ++number, ++taken) {
    if (!makename(dir, ".BAG", number, path))
      return -1;
    const char *tmp = strrchr(tmppath, kPathSeparator) + 1, *name = strrchr(path, kPathSeparator) + 1;
    if (placefile(at, fd, tmp, name, Placing::kNew) == 0) {
      if (stored != nullptr)
        *stored = path;
      return 0;
    }
    if (errno != EEXIST)
      return -1;
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

size_t trimmeddirlength(const char *dir) {
  size_t len = strlen(dir);
  if (len > 2 && dir[len - 1] == kPathSeparator)
    --len;
  return len;
}

int storebag(const char *dir, const char *data, size_t len, std::string *stored) {
  return storelockedbag(dir, data, len, stored, nullptr);
}

int storelockedbag(const char *dir, const char *data, size_t len, std::string *stored, UniqueFd *lock) {
  char tmppath[kPathSize];
  uint32_t number;
  UniqueFd fd(openunique(dir, ".TMP", tmppath, &number));
  if (fd.get() < 0)
    return -1;
  // The directory too is flushed once the bag has its name, or a crash
  // could lose the name of a bag whose text was safe.
  std::string at = dir == nullptr || *dir == '\0' ? "." : std::string(dir, trimmeddirlength(dir));
  UniqueFd where(open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (where.get() < 0 && errno == EACCES)  // a drop box: named, but never flushed
    where.reset(open(at.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // The lock is the file's, so the .BAG name finds it taken.
  bool ok = where.get() >= 0 && (lock == nullptr || flock(fd.get(), LOCK_EX | LOCK_NB) == 0) &&
            writeall(fd.get(), data, len) == 0;
  if (ok && publish(dir, where.get(), fd.get(), tmppath, number, stored) == 0) {
    if (lock != nullptr)
      lock->reset(fd.release());
    return 0;
  }
  int err = errno;
  if (lock != nullptr)
    lock->reset();
  unlink(tmppath);  // a bag file whose count is wrong is worse than none
  errno = err;
  return -2;
}

int renametobad(const std::string &path, std::string *bad) {
  size_t stem = path.size() >= kBagExtLen ? path.size() - kBagExtLen : path.size();
  *bad = path.substr(0, stem) + ".BAD";
  return renamenew(AT_FDCWD, path.c_str(), AT_FDCWD, bad->c_str());
}

int parsebagheader(const char *data, size_t size, BagHeader *header, std::string *why) {
  return parsebagheader(data, size, size, header, why);
}

int parsebagheader(const char *data, size_t headlen, unsigned long long size, BagHeader *header, std::string *why) {
  static const char kForm[] = "its first line is not \"#! rmail COUNT ADDRESS\"";
  if (size == 0) {
    *why = "the file is empty";
    return -1;
  }
  const char *eol = static_cast<const char *>(memchr(data, '\n', headlen));
  if (eol == nullptr && headlen >= size) {
    *why = "its first line has no line end";
    return -1;
  }
  // A line that goes on past the head is too long for a well-formed one:
  // what the head holds of it says what is wrong.
  bool cut = eol == nullptr;
  size_t linelen = cut ? headlen : static_cast<size_t>(eol - data);
  size_t i = sizeof kRmail - 1;
  if (linelen < i || memcmp(data, kRmail, i) != 0) {
    *why = kForm;
    return -1;
  }
  unsigned long long count = 0;
  size_t digits = 0;
  for (; i < linelen && data[i] >= '0' && data[i] <= '9'; ++i, ++digits) {
    if (digits == kCountDigitsMax) {
      *why = "its count is too large";
      return -1;
    }
    count = count * 10 + static_cast<unsigned>(data[i] - '0');
  }
  if (digits == 0 || i + 1 >= linelen || data[i] != ' ') {
    *why = kForm;
    return -1;
  }
  const char *address = data + i + 1;
  size_t addrlen = linelen - i - 1;
  if (addrlen > kAddressMax) {
    *why = "its address is longer than " + std::to_string(kAddressMax) + " characters";
    return -1;
  }
  // Either would cut the address or smuggle a command into the dialogue.
  if (memchr(address, '\r', addrlen) != nullptr || memchr(address, '\0', addrlen) != nullptr) {
    *why = "its address holds a carriage return or a NUL byte";
    return -1;
  }
  if (cut) {
    *why = kForm;
    return -1;
  }
  unsigned long long follows = size - linelen - 1;
  if (count != follows) {
    *why = "its count is " + std::to_string(count) + ", and " + std::to_string(follows) + " bytes follow";
    return -1;
  }
  header->length = linelen + 1;
  header->count = count;
  header->address.assign(address, addrlen);
  return 0;
}

bool isbagname(const char *name) {
  size_t len = strlen(name);
  return len > kBagExtLen && memcmp(name + len - kBagExtLen, kBagExt, kBagExtLen) == 0;
}

bool bagnumber(const std::string &name, uint64_t *number) {
  if (!isbagname(name.c_str()))
    return false;
  size_t digits = name.size() - kBagExtLen;
  if (digits > 16)
    return false;
  uint64_t n = 0;
  for (size_t i = 0; i < digits; ++i) {
    const char *at = strchr(kHexDigits, lower(name[i]));
    if (name[i] == '\0' || at == nullptr)
      return false;
    n = n * 16 + static_cast<uint64_t>(at - kHexDigits);
  }
  *number = n;
  return true;
}

bool bagbefore(const std::string &a, const std::string &b) {
  uint64_t na = 0, nb = 0;
  bool ha = bagnumber(a, &na), hb = bagnumber(b, &nb);
  if (ha != hb)
    return ha;
  if (ha && na != nb)
    return na < nb;
  return a < b;
}

void sortbags(std::vector<std::string> &names) { std::sort(names.begin(), names.end(), bagbefore); }

int bagnames(DIR *dir, std::vector<std::string> *names) {
  errno = 0;
  while (dirent *e = readdir(dir)) {
    if (isbagname(e->d_name))
      names->push_back(e->d_name);
    errno = 0;
  }
  if (errno != 0)
    return -1;
  sortbags(*names);
  return 0;
}

namespace {

std::string errtext(const char *what) { return std::string(what) + ": " + strerror(errno); }

// Why the bag opened, as st finds it, may not go; "" when it may.
std::string openedfault(const struct stat &st) {
  if (!S_ISREG(st.st_mode))
    return "not a regular file";
  // Another local user's bag must never go out through this user's relay.
  if (st.st_uid != geteuid())
    return "owned by another user (uid " + std::to_string(st.st_uid) + ")";
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[64];
    snprintf(mode, sizeof mode, "writable by group or others (mode %04o)", static_cast<unsigned>(st.st_mode & 07777));
    return mode;
  }
  return "";
}

}  // namespace

int claimbag(const std::string &path, UniqueFd *fd, std::string *head, unsigned long long *size, std::string *why) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT)
      return 0;
    *why = errtext("cannot look at it");
    return -1;
  }
  // Never opened: a FIFO would block, a device could act on the open.
  if (S_ISLNK(st.st_mode)) {
    *why = "a symbolic link";
    return -1;
  }
  if (!S_ISREG(st.st_mode)) {
    *why = "not a regular file";
    return -1;
  }
  // O_NONBLOCK: a FIFO put in its place since the lstat opens at once.
  fd->reset(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd->get() < 0) {
    if (errno == ENOENT)
      return 0;
    *why = errno == ELOOP ? "a symbolic link" : errtext("cannot open it");
    return -1;
  }
  // What was opened decides, not the name looked at before.
  if (fstat(fd->get(), &st) != 0) {
    *why = errtext("cannot look at it");
    return -1;
  }
  *why = openedfault(st);
  if (!why->empty())
    return -1;
  if (flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK)
      return 0;  // another run is delivering it
    *why = errtext("cannot lock it");
    return -1;
  }
  // The other run may have delivered and removed it between our open and
  // our lock; then the name is gone or names another file.
  struct stat now;
  if (lstat(path.c_str(), &now) != 0 || now.st_dev != st.st_dev || now.st_ino != st.st_ino)
    return 0;
  *size = static_cast<unsigned long long>(st.st_size);
  if (readupto(fd->get(), kBagHeadMax, head) < 0) {
    *why = errtext("cannot read it");
    return -1;
  }
  if (head->size() > kBagHeadMax)
    head->resize(kBagHeadMax);
  return 1;
}
