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

// Writes all of data, across short writes and signals; 0, or -1 with errno.
int writeall(int fd, const char *data, size_t len);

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
