#include "errprefix.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "files.h"

namespace {

// A line written through the dialogue's stream starts with this byte in the
// pipe; the thread drops it, and adds no prefix.
constexpr char kUnprefixed = '\x1f';

FILE *dialogue = nullptr;
bool linestart = true;

ssize_t writedialogue(void *, const char *buf, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    if (linestart)
      out += kUnprefixed;
    out += buf[i];
    linestart = buf[i] == '\n';
  }
  return writeall(STDERR_FILENO, out.data(), out.size()) == 0 ? static_cast<ssize_t>(size) : -1;
}

}  // namespace

FILE *dialoguestream() { return dialogue; }

PrefixedStderr::PrefixedStderr(const char *prefix) : prefix_(prefix) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0)
    return;
  if (pipe2(done_, O_CLOEXEC) != 0) {
    close(p[0]);
    close(p[1]);
    done_[0] = done_[1] = -1;
    return;
  }
  fflush(stdout);
  fflush(stderr);
  target_ = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  oldout_ = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  read_ = p[0];
  // Children (passwordeval's shell) write there too: 1 and 2 stay inheritable.
  if (target_ < 0 || oldout_ < 0 || dup2(p[1], STDERR_FILENO) < 0 || dup2(p[1], STDOUT_FILENO) < 0) {
    close(p[1]);
    return;  // the destructor undoes what was done
  }
  close(p[1]);
  thread_ = std::thread([this] { pass(); });
  cookie_io_functions_t io = {nullptr, writedialogue, nullptr, nullptr};
  dialogue = fopencookie(nullptr, "w", io);
  if (dialogue != nullptr)
    setvbuf(dialogue, nullptr, _IONBF, 0);  // in order with what goes to descriptor 2
}

void PrefixedStderr::pass() {
  std::string line;
  bool through = false;
  char buf[4096];
  for (;;) {
    pollfd fds[2] = {{read_, POLLIN, 0}, {done_[0], POLLIN, 0}};
    if (!through && poll(fds, 2, -1) < 0 && errno != EINTR)
      break;
    if (fds[1].revents != 0 && !through) {
      // Through: what is in the pipe now is all the program wrote; a
      // child that still holds it is not waited for.
      through = true;
      fcntl(read_, F_SETFL, O_NONBLOCK);
    }
    ssize_t n = read(read_, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN && !through)
        continue;
      break;
    }
    line.append(buf, static_cast<size_t>(n));
    size_t start = 0, lf;
    std::string out;
    while ((lf = line.find('\n', start)) != std::string::npos) {
      if (line[start] == kUnprefixed)
        ++start;
      else if (line.compare(start, strlen(prefix_), prefix_) != 0)
        out += prefix_;
      out.append(line, start, lf + 1 - start);
      start = lf + 1;
    }
    line.erase(0, start);
    writeall(target_, out.data(), out.size());  // a reader that went away changes nothing
  }
  if (!line.empty() && line[0] == kUnprefixed) {
    std::string out = line.substr(1) + "\n";
    writeall(target_, out.data(), out.size());
  } else if (!line.empty()) {
    std::string out = (line.compare(0, strlen(prefix_), prefix_) != 0 ? std::string(prefix_) : "") + line + "\n";
    writeall(target_, out.data(), out.size());  // a reader that went away changes nothing
  }
}

PrefixedStderr::~PrefixedStderr() {
  if (dialogue != nullptr)
    fclose(dialogue);
  dialogue = nullptr;
  fflush(stdout);
  fflush(stderr);
  if (oldout_ >= 0)
    dup2(oldout_, STDOUT_FILENO);
  if (target_ >= 0)
    dup2(target_, STDERR_FILENO);
  if (thread_.joinable()) {
    writeall(done_[1], "", 1);
    thread_.join();
  }
  for (int fd : {target_, oldout_, read_, done_[0], done_[1]})
    if (fd >= 0)
      close(fd);
}
