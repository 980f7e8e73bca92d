#include "userqueues.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <shadow.h>
#include <string>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "ascii.h"
#include "files.h"
#include "spool.h"
#include "texts.h"
#include "waiting.h"

namespace {

constexpr int kUserRunSeconds = 600;  // one user's queue run, at most

// What a run as the user needs, got before the fork: the child makes only
// async-signal-safe calls.
struct User {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name, home;
  std::vector<gid_t> groups;
  std::vector<std::string> env;
};

// Why the marker name in dir is not one to act on ("" with *u filled).
std::string markfault(int dir, const std::string &name, User *u) {
  if (name.empty() || name.size() > 10 || name.find_first_not_of("0123456789") != std::string::npos ||
      (name[0] == '0' && name.size() > 1) || std::stoull(name) > 0xfffffffeull)
    return text::kSmWaitingNoUid;
  u->uid = static_cast<uid_t>(std::stoul(name));
  struct stat st;
  if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return strerror(errno);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1)
    return text::kSmWaitingNotFile;
  if (st.st_uid != u->uid)
    return formatted(text::kSmWaitingOwner, static_cast<unsigned>(st.st_uid));
  if (u->uid == 0)
    return text::kSmWaitingRoot;
  const passwd *pw = getpwuid(u->uid);
  if (pw == nullptr)
    return text::kSmWaitingNoUser;
  if (pw->pw_dir == nullptr || pw->pw_dir[0] != '/')
    return text::kSmWaitingNoHome;
  u->gid = pw->pw_gid;
  u->name = pw->pw_name;
  u->home = pw->pw_dir;
  // As PAM's account check for cron: an expired account runs nothing.
  const spwd *sp = getspnam(u->name.c_str());
  if (sp != nullptr && sp->sp_expire >= 0 && time(nullptr) / 86400 >= sp->sp_expire)
    return text::kSmWaitingExpired;
  int n = 64;
  u->groups.resize(static_cast<size_t>(n));
  if (getgrouplist(pw->pw_name, pw->pw_gid, u->groups.data(), &n) < 0) {
    u->groups.resize(static_cast<size_t>(n));
    if (getgrouplist(u->name.c_str(), u->gid, u->groups.data(), &n) < 0)
      n = 0;
  }
  u->groups.resize(static_cast<size_t>(std::max(n, 0)));
  u->env = {"HOME=" + u->home, "LOGNAME=" + u->name, "USER=" + u->name, "PATH=/usr/bin:/bin", "SHELL=/bin/sh"};
  return "";
}

// In the child, as the user: 0 when the queue at path is empty or missing.
int emptyqueue(const char *path) {
  int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return errno == ENOENT ? 0 : 2;
  alignas(8) char buf[4096];
  for (;;) {
    long n = syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0)
      return n == 0 ? 0 : 2;
    for (long at = 0; at < n;) {
      unsigned short reclen;
      memcpy(&reclen, buf + at + 16, sizeof reclen);  // struct linux_dirent64's d_reclen
      if (buf[at + 19] != '.')                        // its d_name
        return 1;                                     // a message, or a name the queue would take for one
      at += reclen;
    }
  }
}

// What her run says, passed on line by line as hers: her bytes never reach
// root's own descriptors (a terminal, the journal), and a line she writes
// cannot pass for one of root's.
class Relayed {
 public:
  Relayed(int fd, const User &u) : fd_(fd), u_(u) { fcntl(fd, F_SETFL, O_NONBLOCK); }
  ~Relayed() {
    if (!line_.empty())
      passline();
    close(fd_);
  }
  // What is there now: 1 when something came, 0 when nothing is there
  // now, -1 at its end.
  int read() {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fd_, buf, sizeof buf)) < 0 && errno == EINTR) {
    }
    if (n < 0 && errno == EAGAIN)
      return 0;
    for (ssize_t i = 0; i < n; ++i) {
      if (buf[i] == '\n')
        passline();
      else if (line_.size() < kLine)
        line_ += buf[i] == '\0' ? '?' : buf[i];
    }
    return n > 0 ? 1 : -1;
  }

 private:
  static constexpr size_t kLine = 1000;  // of a line, the rest dropped
  static constexpr size_t kLines = 200;  // of a run's, the rest dropped
  void passline() {
    if (said_++ < kLines)
      sendmailsay(text::kSmWaitingSaid, printable(u_.name).c_str(), static_cast<unsigned>(u_.uid),
                  printable(line_).c_str());
    line_.clear();
  }
  int fd_;
  const User &u_;
  std::string line_;
  size_t said_ = 0;
};

// The child's exit status, or -1 after it was stopped at the time limit;
// what it says on out passed on meanwhile. Her processes that outlive it
// may keep out open: it is read until she ends, not to its end.
int boundedwait(pid_t pid, int out, const User &u) {
  Relayed relayed(out, u);
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long deadline = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + kUserRunSeconds * 1000LL;
  bool open = true, ended = false, stopped = false;
  while (!ended) {
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left = deadline - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
    if (left <= 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      stopped = true;
      break;
    }
    // Without a pidfd (an old kernel, a filter): a tenth of a second at a time.
    pollfd p[2] = {{open ? out : -1, POLLIN, 0}, {pidfd, POLLIN, 0}};
    int r = poll(p, pidfd >= 0 ? 2 : 1, static_cast<int>(pidfd >= 0 ? left : std::min(left, 100LL)));
    if (r < 0 && errno != EINTR)
      usleep(100000);  // the time limit still holds
    if (r > 0 && (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
      open = relayed.read() >= 0;
    siginfo_t info = {};
    ended = pidfd >= 0 ? r > 0 && (p[1].revents & POLLIN) != 0
                       : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                             info.si_pid == pid;
  }
  if (pidfd >= 0)
    close(pidfd);
  // What she said before she ended: a pipe's worth, as one of hers that
  // lives on may write on.
  for (int n = 0; open && n < 16 && relayed.read() > 0; ++n) {
  }
  int got = 0;
  while (waitpid(pid, &got, 0) < 0 && errno == EINTR) {
  }
  return stopped ? -1 : WIFEXITED(got) ? WEXITSTATUS(got) : 128 + WTERMSIG(got);
}

// Runs, as u, program with argv, or with no program the check of the queue
// at queue. The exit status; -1 when it could not start or was stopped.
int runas(const User &u, const char *program, const char *const *argv, const char *queue) {
  std::vector<const char *> envp;
  for (const std::string &e : u.env)
    envp.push_back(e.c_str());
  envp.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0)
    return -1;
  pid_t pid = fork();
  if (pid < 0) {
    close(out[0]);
    close(out[1]);
    return -1;
  }
  if (pid == 0) {
    setsid();  // her passwordeval's children are stopped with her run
    if (setgroups(u.groups.size(), u.groups.data()) != 0 || setgid(u.gid) != 0 || setuid(u.uid) != 0 ||
        getuid() != u.uid || geteuid() != u.uid)
      _exit(126);
    if (chdir(u.home.c_str()) != 0 && chdir("/") != 0)
      _exit(126);
    int null = open("/dev/null", O_RDONLY);
    if (null < 0 || dup2(null, 0) < 0 || dup2(out[1], 1) < 0 || dup2(out[1], 2) < 0)
      _exit(126);
    closeabove2();
    if (program == nullptr)
      _exit(emptyqueue(queue));
    execve(program, const_cast<char *const *>(argv), const_cast<char *const *>(envp.data()));
    _exit(127);
  }
  close(out[1]);
  int status = boundedwait(pid, out[0], u);
  if (status < 0)
    sendmailsay(text::kSmWaitingStopped, printable(u.name).c_str(), static_cast<unsigned>(u.uid), kUserRunSeconds);
  return status == 126 || status == 127 ? -1 : status;
}

// A mark taken away under its claim's name (".UID", which the helper
// never makes) until her queue is seen empty once more: a run stopped
// meanwhile leaves the claim, which the next run takes for the mark.
std::string claimof(const std::string &name) { return "." + name; }

// The mark name made again from claim, unless her helper has made a new
// one meanwhile.
void restore(int dir, const std::string &claim, const std::string &name) {
  linkat(dir, claim.c_str(), dir, name.c_str(), 0);  // refused when the name is taken
  unlinkat(dir, claim.c_str(), 0);
}

// The claims a stopped run left, made marks again.
void restoreclaims(int dir) {
  std::vector<std::string> claims;
  if (DIR *d = fdopendir(dup(dir))) {
    while (const dirent *e = readdir(d))
      if (const char *uid = e->d_name + 1; e->d_name[0] == '.' && *uid != '\0' &&
                                             strspn(uid, "0123456789") == strlen(uid))
        claims.emplace_back(e->d_name);
    rewinddir(d);  // its offset is dir's own too
    closedir(d);
  }
  for (const std::string &c : claims)
    restore(dir, c, c.substr(1));
}

}  // namespace

void markwaiting() {
  if (geteuid() == 0 || getuid() == 0 || access(kDropHelper, X_OK) != 0)
    return;
  UniqueFd null(open("/dev/null", O_RDONLY | O_CLOEXEC));
  const char *argv[] = {kDropHelper, kDropWaitingArg, nullptr};
  HelperRun ran = runhelper(argv, null.get() >= 0 ? null.get() : -1, 1);  // what it says on 1 goes nowhere
  if (ran.error != 0)
    sendmailsay(text::kSmNotMarked, strerror(ran.error));
  else if (ran.status < 0 || ran.status >= 126)  // the helper said why itself, but when it could not be run
    sendmailsay(text::kSmNotMarked, formatted(text::kQueueNoHelper, kDropHelper).c_str());
}

void runwaitingqueues() {
  std::string where = std::string(kSpoolDir) + "/" + kWaitingDir;
  UniqueFd dir(open(where.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st;
  if (dir.get() < 0 || fstat(dir.get(), &st) != 0)
    return;  // none: no queue of a user's waits
  if (st.st_uid != 0 || (st.st_mode & S_IWOTH) != 0) {
    sendmailsay(text::kSmWaitingUntrusted, where.c_str());
    return;
  }
  // Oldest first: a mark made again after its run goes behind the rest, so
  // that a few runs that take their whole limit cannot keep the others
  // waiting past the service's own limit, run after run.
  restoreclaims(dir.get());
  std::vector<std::pair<long long, std::string>> marks;
  if (DIR *d = fdopendir(dup(dir.get()))) {
    while (const dirent *e = readdir(d)) {
      struct stat m = {};
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        marks.emplace_back(fstatat(dir.get(), e->d_name, &m, AT_SYMLINK_NOFOLLOW) == 0 ? m.st_mtime : 0,
                           e->d_name);
    }
    closedir(d);
  }
  std::sort(marks.begin(), marks.end());
  char exe[4096];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0)
    return;
  exe[n] = '\0';
  const char *argv[] = {"sendmail", "-q", "--due", nullptr};
  for (const auto &[since, name] : marks) {
    User u;
    std::string why = markfault(dir.get(), name, &u);
    if (!why.empty()) {
      sendmailsay(text::kSmWaitingRefused, where.c_str(), printable(name).c_str(), why.c_str());
      unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    runas(u, exe, argv, nullptr);
    // Where her run finds it in the environment it was given (see queuedir).
    std::string queue = u.home + "/.local/state/send/queue";
    // The mark goes only once her queue was seen empty, so that a run
    // stopped anywhere leaves a queue that waits marked. Her helper keeps a
    // mark it finds: a message she queued after that look is found by a
    // second one, the mark taken away meanwhile under its claim.
    const std::string claim = claimof(name);
    if (runas(u, nullptr, nullptr, queue.c_str()) == 0 &&
        renameat(dir.get(), name.c_str(), dir.get(), claim.c_str()) == 0) {
      if (runas(u, nullptr, nullptr, queue.c_str()) == 0) {
        unlinkat(dir.get(), claim.c_str(), 0);
        continue;
      }
      restore(dir.get(), claim, name);
    }
    // A mark that stays after its run goes behind the others.
    utimensat(dir.get(), name.c_str(), nullptr, AT_SYMLINK_NOFOLLOW);
  }
}
