// Small helpers shared by the unit tests.
#pragma once

#include <string>
#include <sys/socket.h>
#include <unistd.h>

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
