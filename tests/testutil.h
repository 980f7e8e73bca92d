// Small helpers shared by the unit tests.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <utility>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>
#include <vector>

// A connected socket pair: `ours` is handed to the code under test, the
// test plays the relay on `peer`.
struct SocketPair {
  int ours = -1;
  int peer = -1;
  SocketPair() {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
      ours = fds[0];
      peer = fds[1];
    }
  }
  ~SocketPair() {
    closeours();
    closepeer();
  }
  void closeours() {
    if (ours >= 0)
      close(ours);
    ours = -1;
  }
  void closepeer() {
    if (peer >= 0)
      close(peer);
    peer = -1;
  }
  void feed(const std::string &bytes) const {
    ssize_t r = write(peer, bytes.data(), bytes.size());
    (void)r;
  }
  // Everything that has arrived at the peer so far.
  std::string received() const {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t r = recv(peer, buf, sizeof buf, MSG_DONTWAIT);
      if (r <= 0)
        break;
      out.append(buf, static_cast<size_t>(r));
    }
    return out;
  }
};

// From now on in this thread, the allocation by operator new after n more
// fails with std::bad_alloc (0: the next one); -1: none does. The countdown
// it replaces, which is -1 when that failure came (failnew.cpp).
long failnew(long n);

// From now on in this thread, counts the blocks freed by operator delete
// that still hold text (null: none is looked for); the count until now.
long freedholding(const char *text);

// While one stands, in this thread: every file fsync flushes is recorded,
// a directory's flush fails with EIO when faildirs says so, and renameat2
// refuses RENAME_NOREPLACE with EINVAL, as a file system without it does,
// when nonoreplace says so (syncwatch.cpp).
struct SyncWatch {
  SyncWatch();
  ~SyncWatch();
  SyncWatch(const SyncWatch &) = delete;
  SyncWatch &operator=(const SyncWatch &) = delete;
  // Whether the file or directory at path was flushed while it stood.
  bool flushed(const std::string &path) const;
  bool faildirs = false;
  bool nonoreplace = false;
  std::vector<std::pair<dev_t, ino_t>> files;
  SyncWatch *before;
};

// A scratch directory removed with its contents at the end of the test.
struct TempDir {
  std::string path;
  TempDir() {
    char tmpl[] = "/tmp/sendtest.XXXXXX";
    if (mkdtemp(tmpl) != nullptr)
      path = tmpl;
  }
  ~TempDir() {
    if (!path.empty()) {
      std::string cmd = "rm -rf '" + path + "'";
      int r = system(cmd.c_str());
      (void)r;
    }
  }
};

// The whole contents of a file; empty when it cannot be read.
inline std::string slurp(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The names in a directory, sorted, without "." and "..".
inline std::vector<std::string> listdir(const std::string &dir) {
  std::vector<std::string> names;
  if (DIR *d = opendir(dir.c_str())) {
    while (dirent *e = readdir(d)) {
      std::string name = e->d_name;
      if (name != "." && name != "..")
        names.push_back(name);
    }
    closedir(d);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A stream for reading that gives `text` and then fails with `err`, as a
// disk or a pipe can fail in the middle of the input.
inline FILE *failingfile(const std::string &text, int err) {
  struct State {
    std::string text;
    size_t pos;
    int err;
  };
  cookie_io_functions_t io{};
  io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
    State *s = static_cast<State *>(cookie);
    if (s->pos == s->text.size()) {
      errno = s->err;
      return -1;
    }
    size_t n = std::min(size, s->text.size() - s->pos);
    memcpy(buf, s->text.data() + s->pos, n);
    s->pos += n;
    return static_cast<ssize_t>(n);
  };
  io.close = [](void *cookie) -> int {
    delete static_cast<State *>(cookie);
    return 0;
  };
  return fopencookie(new State{text, 0, err}, "rb", io);
}
