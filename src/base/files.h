// Descriptors and streams closed on every path, and the loops that read
// and write them whole.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/types.h>

struct FileCloser {
  void operator()(FILE *file) const { fclose(file); }
};
using File = std::unique_ptr<FILE, FileCloser>;

class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }
  void reset(int fd = -1);
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// read(2) and pread(2), again when a signal interrupts them: the count, 0
// at the end, or -1 with errno set.
ssize_t readsome(int fd, char *buf, size_t n);
ssize_t preadsome(int fd, char *buf, size_t n, off_t at);

// Writes all of data, across short writes and signals; 0, or -1 with errno.
int writeall(int fd, const char *data, size_t len);

// How placefile names a file.
enum class Placing {
  kNew,      // never over a name taken (EEXIST): a file there is another's, or a trap
  kReplace,  // over the file of that name, whose place a rewrite takes
};

// Gives the file fd, written whole under the name tmp in the directory dir
// (a descriptor), its name there: fd flushed to disk, renamed as placing
// says, and the directory flushed, so that the name outlives a crash (but
// for a directory opened with O_PATH, which cannot be).
// 0, or -1 with errno set and the file under tmp still where it was not
// named; with kNew a name whose directory could not be flushed is taken
// back, with kReplace it stays (the file it replaced is gone).
int placefile(int dir, int fd, const char *tmp, const char *name, Placing placing);

// Renames from (in fromdir) to to (in todir), never replacing a file:
// an exclusive rename, or where the file system has none a link and an
// unlink. 0, or -1 with errno set (EEXIST: to is taken) and from as it was.
int renamenew(int fromdir, const char *from, int todir, const char *to);

// In a child about to exec: every descriptor from 3 up closed, also where
// close_range is missing (a kernel before 5.9, a system call filter that
// does not know it).
void closeabove2();

// Reads fd from where it stands to its end into *out: 1 at the end; 0 when
// it holds more than max bytes (then *out holds some of the rest); -1 with
// errno when a read failed.
int readupto(int fd, size_t max, std::string *out);

// A stream that reads fd with pread from at up to end (-1: its end), at
// offsets of its own: other readers of fd find it as they left it, and a
// file that grows behind it is read no further than end.
File preadstream(int fd, off_t at, off_t end = -1);
