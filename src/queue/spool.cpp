#include "spool.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "address.h"
#include "failure.h"
#include "files.h"
#include "queuefile.h"
#include "texts.h"

namespace {

// The helper's input: the envelope, then the text, in a file of its own.
int dropinput(const QueuedMessage &m, int fd) {
  File in(tmpfile());
  if (!in)
    return -1;
  int out = fileno(in.get());
  // Root alone names the sender and completes the header: the helper
  // refuses them from anyone else, whose messages the account completes.
  std::string h = queuedenvelope(m, getuid() == 0);
  if (writeall(out, h.data(), h.size()) != 0)
    return -1;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = preadsome(fd, buf, sizeof buf, at);
    if (n < 0)
      return -1;
    if (n == 0)
      break;
    if (writeall(out, buf, static_cast<size_t>(n)) != 0)
      return -1;
    at += n;
  }
  if (lseek(out, 0, SEEK_SET) != 0)
    return -1;
  return dup(out);
}

// A keyword or xtext word of MAIL FROM's parameters: printable, no blank,
// no '=' (xtext encodes it), nothing that ends a bracket.
bool paramword(const std::string &v) {
  for (char c : v)
    if (c <= ' ' || c > '~' || c == '=' || c == '<' || c == '>')
      return false;
  return true;
}

// The first field of m whose value would put more than itself into MAIL
// FROM or RCPT TO: its owner may have written anything there.
const char *commandfault(const QueuedMessage &m) {
  if (m.sendergiven && !m.sender.empty() && addressfault(m.sender) != nullptr)
    return "Sender";
  for (const std::string &r : m.recipients)
    if (addressfault(queuedaddress(r)) != nullptr || !paramword(queuednotify(r)))
      return "Recipient";
  if (!paramword(m.envid))
    return "Envid";
  if (!paramword(m.ret))
    return "Ret";
  if (!paramword(m.body))
    return "Body";
  return nullptr;
}

}  // namespace

HelperRun runhelper(const char *const *argv, int in, int capture) {
  HelperRun ran;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    ran.error = errno;
    return ran;
  }
  UniqueFd read(ends[0]), write(ends[1]);
  const char *env[] = {nullptr};  // built before fork: the child only makes async-signal-safe calls
  pid_t pid = fork();
  if (pid < 0) {
    ran.error = errno;
    return ran;
  }
  if (pid == 0) {
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, nullptr);
    if ((in >= 0 && dup2(in, 0) < 0) || (capture > 0 && dup2(write.get(), capture) < 0))
      _exit(126);
    closeabove2();
    execve(argv[0], const_cast<char *const *>(argv), const_cast<char *const *>(env));
    _exit(127);
  }
  write.reset();
  readupto(read.get(), 4096, &ran.said);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      ran.error = errno;
      return ran;
    }
  if (WIFEXITED(status))
    ran.status = WEXITSTATUS(status);
  return ran;
}

int droptospool(const QueuedMessage &m, int fd, std::string *id) {
  UniqueFd in(dropinput(m, fd));
  if (in.get() < 0) {
    fprintf(stderr, text::kSmNoSpool, kSpoolDir, strerror(errno));
    return -1;
  }
  const char *argv[] = {kDropHelper, nullptr};
  HelperRun ran = runhelper(argv, in.get(), 1);
  if (ran.error != 0 || ran.status == 127) {
    fprintf(stderr, text::kSmNoSpool, kSpoolDir,
            ran.error != 0 ? strerror(ran.error) : formatted(text::kQueueNoHelper, kDropHelper).c_str());
    return -1;
  }
  if (ran.status < 0)
    return -1;
  if (ran.status != 0)
    return ran.status;
  while (!ran.said.empty() && ran.said.back() == '\n')
    ran.said.pop_back();
  *id = ran.said;
  return 0;
}

std::string spoolfault(const struct stat &st, const struct stat &dir, const QueuedMessage &m) {
  if (!S_ISREG(st.st_mode))
    return text::kQueueNotRegular;
  if (st.st_nlink != 1)
    return text::kSmSpoolLinks;
  if (st.st_gid != dir.st_gid)
    return text::kSmSpoolGroup;
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
    return text::kSmSpoolWritable;
  if (m.uid < 0 || m.uid != static_cast<long long>(st.st_uid))
    return text::kSmSpoolUid;
  if (const char *field = commandfault(m))
    return formatted(text::kSmSpoolBadField, field);
  return "";
}
