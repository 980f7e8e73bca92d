// Where a secret comes from when the configuration holds none: the first
// line of a command's output, or the terminal with echo off.
#include "password.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ascii.h"
#include "files.h"
#include "texts.h"
#include "transport.h"

namespace {

// Appends to a secret, wiping the old buffer when it has to grow.
void appendsecret(Secret *s, const char *data, size_t n) {
  std::string &t = s->text();
  if (t.size() + n > t.capacity()) {
    Secret grown;
    grown.text().reserve(std::max(t.size() + n, 2 * t.capacity()));
    grown.text().assign(t);
    *s = std::move(grown);
  }
  s->text().append(data, n);
}

}  // namespace

// --- passwordeval -----------------------------------------------------------

namespace {

constexpr size_t kMaxEvalLine = 65536;  // far beyond any password or token
constexpr int kMaxStep = 100;           // ms at most between looks at the shell

// How long to wait before looking at the shell again: steps that double up
// to kMaxStep, so that a shell that ends soon is seen soon; never past the
// deadline.
int nextwait(const Deadline &deadline, int *step) {
  int left = deadline.left();
  int wait = left < 0 || left > *step ? *step : left;
  *step = std::min(*step * 2, kMaxStep);
  return wait;
}

// What the helper prints on standard error, through a pipe of its own: a
// child it leaves in the background must not hold the caller's standard
// error open after the run (cron, proc_open and subprocess wait for its
// end). Kept up to kMaxErr bytes, the rest read and dropped, and shown once
// the shell is reaped; the pipe is closed then, whoever still holds it.
class ErrCopy {
 public:
  static constexpr size_t kMaxErr = 4096;
  int fd = -1;  // the read end, -1 once at its end or closed
  ~ErrCopy() { close(); }
  void read() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n <= 0 && !(n < 0 && errno == EAGAIN)) {
      close();
      return;
    }
    if (n > 0)
      text_.append(buf, std::min(static_cast<size_t>(n), kMaxErr - std::min(kMaxErr, text_.size())));
  }
  // What is in the pipe now, then the copy shown.
  void finish() {
    while (fd >= 0) {
      struct pollfd p = {fd, POLLIN, 0};
      if (poll(&p, 1, 0) <= 0)
        break;
      read();
    }
    close();
    if (text_.empty())
      return;
    for (size_t pos = 0; pos < text_.size();) {
      size_t lf = std::min(text_.find('\n', pos), text_.size());
      fprintf(stderr, text::kEvalSaid, printable(text_.substr(pos, lf - pos)).c_str());
      pos = lf + 1;
    }
    text_.clear();
  }

 private:
  void close() {
    if (fd >= 0)
      ::close(fd);
    fd = -1;
  }
  std::string text_;
};

// The shell that runs the command, and its status once reaped.
struct Shell {
  pid_t pid = -1;
  int status = 0;
  bool reaped = false;
  // waitpid without waiting: its result; reaped once the shell has ended.
  pid_t reap() {
    pid_t w;
    while ((w = waitpid(pid, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (w == pid)
      reaped = true;
    return w;
  }
};

// The shell's first line, and how reading it ended.
struct FirstLine {
  Secret text;
  bool complete = false;  // its LF came
  bool toolong = false;
  int readerror = 0;
};

// Starts /bin/sh -c command with its output on *outfd and its standard
// error on err; -1 with *error set.
int spawn(const std::string &command, Shell *shell, int *outfd, ErrCopy *err, std::string *error) {
  int fds[2], errfds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    *error = std::string("cannot run passwordeval: ") + strerror(errno);
    return -1;
  }
  if (pipe2(errfds, O_CLOEXEC) != 0) {
    *error = std::string("cannot run passwordeval: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    return -1;
  }
  err->fd = errfds[0];
  fcntl(err->fd, F_SETFL, O_NONBLOCK);
  // Built before fork: the child only makes async-signal-safe calls.
  const char *argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  pid_t pid = fork();
  if (pid < 0) {
    *error = std::string("cannot run passwordeval: ") + strerror(errno);
    close(fds[0]);
    close(fds[1]);
    close(errfds[1]);
    return -1;
  }
  if (pid == 0) {
    // An ignored SIGPIPE would survive exec and break `cmd | head -1`.
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    // Above 2 first: dup2 onto itself would keep O_CLOEXEC.
    int w = fcntl(fds[1], F_DUPFD_CLOEXEC, 3);
    int e = fcntl(errfds[1], F_DUPFD_CLOEXEC, 3);
    int null = open("/dev/null", O_RDONLY);
    if (w < 0 || e < 0 || null < 0 || dup2(null, 0) < 0 || dup2(w, 1) < 0 || dup2(e, 2) < 0)
      _exit(126);
    close_range(3, ~0U, 0);
    execv(argv[0], const_cast<char *const *>(argv));
    _exit(127);
  }
  close(fds[1]);
  close(errfds[1]);
  shell->pid = pid;
  *outfd = fds[0];
  return 0;
}

// Only the first line is read. The shell may end before it: then what it
// printed is all in the pipe, even while a child it left in the
// background holds the pipe open.
void readfirstline(int fd, Shell *shell, ErrCopy *err, const Deadline &deadline, FirstLine *line) {
  char buf[4096];
  int step = 1;
  for (;;) {
    if (!shell->reaped && shell->reap() < 0) {
      line->readerror = errno;
      break;
    }
    if (!shell->reaped && deadline.left() == 0)
      break;
    struct pollfd ps[2] = {{fd, POLLIN, 0}, {err->fd, POLLIN, 0}};
    const struct pollfd &p = ps[0];
    int r = poll(ps, 2, shell->reaped ? 0 : nextwait(deadline, &step));
    if (r < 0 && errno == EINTR)
      continue;
    if (r < 0) {
      line->readerror = errno;
      break;
    }
    if (ps[1].revents != 0)
      err->read();
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
      if (shell->reaped)
        break;
      continue;
    }
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0) {
      line->readerror = errno;
      break;
    }
    if (n == 0)
      break;
    step = 1;  // it is busy: it may end soon
    const char *lf = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(n)));
    size_t take = lf != nullptr ? static_cast<size_t>(lf - buf) : static_cast<size_t>(n);
    if (line->text.text().size() + take > kMaxEvalLine) {
      line->toolong = true;
      break;
    }
    appendsecret(&line->text, buf, take);
    if (lf != nullptr) {
      line->complete = true;
      break;
    }
  }
  explicit_bzero(buf, sizeof buf);
}

// The shell alone is waited for, up to the time limit, and then killed:
// whether it was. A failure to wait goes into *readerror, unless one is there.
bool awaitshell(Shell *shell, ErrCopy *err, const Deadline &deadline, int *readerror) {
  int step = 1;
  while (!shell->reaped) {
    if (shell->reap() < 0) {
      if (*readerror == 0)
        *readerror = errno;
      break;
    }
    if (shell->reaped)
      break;
    if (deadline.left() == 0) {
      kill(shell->pid, SIGKILL);
      while (waitpid(shell->pid, &shell->status, 0) < 0 && errno == EINTR) {
      }
      shell->reaped = true;
      return true;
    }
    // Its standard error is read meanwhile, so that it never waits on a full pipe.
    struct pollfd p = {err->fd, POLLIN, 0};
    if (poll(&p, 1, nextwait(deadline, &step)) > 0)
      err->read();
  }
  return false;
}

// What the run came to: 0 with the line in *out, or -1 with *error set.
int outcome(const Shell &shell, bool killed, int timeout, FirstLine *line, Secret *out, std::string *error) {
  const int status = shell.status;
  if (!shell.reaped) {
    *error = std::string("cannot wait for passwordeval: ") + strerror(line->readerror);
    return -1;
  }
  if (killed) {
    *error = "passwordeval did not finish within " + std::to_string((timeout + 999) / 1000) + " s, and was killed";
    return -1;
  }
  if (line->toolong) {
    *error = "passwordeval printed a first line longer than 64 KiB";
    return -1;
  }
  // The pipe was closed after the line: what goes on printing meets
  // SIGPIPE, and a shell makes status 141 of that. Our doing, no failure.
  const bool pipeclosed = line->complete && ((WIFSIGNALED(status) && WTERMSIG(status) == SIGPIPE) ||
                                             (WIFEXITED(status) && WEXITSTATUS(status) == 128 + SIGPIPE));
  if (WIFSIGNALED(status) && !pipeclosed) {
    *error = "passwordeval was killed by signal " + std::to_string(WTERMSIG(status));
    return -1;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && !pipeclosed) {
    *error = "passwordeval exited with status " + std::to_string(WEXITSTATUS(status));
    return -1;
  }
  if (line->readerror != 0) {
    *error = std::string("cannot read what passwordeval prints: ") + strerror(line->readerror);
    return -1;
  }
  std::string &text = line->text.text();
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  if (text.empty()) {
    *error = "passwordeval printed nothing";
    return -1;
  }
  *out = std::move(line->text);
  return 0;
}

}  // namespace

int passwordeval(const std::string &command, Secret *out, std::string *error, int timeout) {
  guardsecrets();
  out->wipe();
  ErrCopy err;
  Shell shell;
  int fd = -1;
  if (spawn(command, &shell, &fd, &err, error) != 0)
    return -1;
  const Deadline deadline(timeout);
  FirstLine line;
  readfirstline(fd, &shell, &err, deadline, &line);
  // Whatever else it prints meets a closed pipe, and SIGPIPE.
  close(fd);
  bool killed = awaitshell(&shell, &err, deadline, &line.readerror);
  err.finish();
  return outcome(shell, killed, timeout, &line, out, error);
}

// --- promptpassword ---------------------------------------------------------

namespace {

// For putting the echo back when a signal ends the program mid-prompt.
int ttyfd = -1;
struct termios ttysaved;
constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
constexpr size_t kPromptSignalCount = sizeof kPromptSignals / sizeof kPromptSignals[0];
struct sigaction promptsaved[kPromptSignalCount];
bool promptcaught[kPromptSignalCount];

void restoreecho(int sig) {
  if (ttyfd >= 0)
    tcsetattr(ttyfd, TCSANOW, &ttysaved);
  for (size_t i = 0; i < kPromptSignalCount; ++i)
    if (kPromptSignals[i] == sig)
      sigaction(sig, &promptsaved[i], nullptr);
  raise(sig);
}

// Only signals that would end the program: an ignored or handled one is left be.
void catchpromptsignals() {
  struct sigaction act = {};
  act.sa_handler = restoreecho;
  sigemptyset(&act.sa_mask);
  for (size_t i = 0; i < kPromptSignalCount; ++i) {
    promptcaught[i] = sigaction(kPromptSignals[i], nullptr, &promptsaved[i]) == 0 &&
                      (promptsaved[i].sa_flags & SA_SIGINFO) == 0 && promptsaved[i].sa_handler == SIG_DFL &&
                      sigaction(kPromptSignals[i], &act, nullptr) == 0;
  }
}

void releasepromptsignals() {
  for (size_t i = 0; i < kPromptSignalCount; ++i)
    if (promptcaught[i])
      sigaction(kPromptSignals[i], &promptsaved[i], nullptr);
}

}  // namespace

int promptpassword(const std::string &prompt, Secret *out) {
  guardsecrets();
  out->wipe();
  int fd = open("/dev/tty", O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd < 0)
    return -1;
  writeall(fd, prompt.data(), prompt.size());
  struct termios saved;
  bool echooff = false;
  if (tcgetattr(fd, &saved) == 0) {
    ttysaved = saved;
    ttyfd = fd;
    catchpromptsignals();
    struct termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    echooff = tcsetattr(fd, TCSAFLUSH, &quiet) == 0;
  }
  Secret line;
  char buf[256];
  bool failed = false;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      failed = true;
    if (n <= 0)
      break;
    const char *lf = static_cast<const char *>(memchr(buf, '\n', static_cast<size_t>(n)));
    appendsecret(&line, buf, lf != nullptr ? static_cast<size_t>(lf - buf) : static_cast<size_t>(n));
    if (lf != nullptr)
      break;
  }
  explicit_bzero(buf, sizeof buf);
  if (ttyfd >= 0) {
    if (echooff)
      tcsetattr(fd, TCSAFLUSH, &saved);
    releasepromptsignals();
    ttyfd = -1;
  }
  writeall(fd, "\n", 1);
  close(fd);
  if (failed)
    return -1;
  std::string &t = line.text();
  if (!t.empty() && t.back() == '\r')
    t.pop_back();
  *out = std::move(line);
  return 0;
}
