// senddrop runs set-group-id for a caller who chose its environment, its
// descriptors and its signals: none of them is taken on trust.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "senddrop.h"
#include "spoolremove.h"
#include "waiting.h"

// Read only by a sanitized build: the leak checker must trace the process,
// and a set-group-id one cannot be traced. Its leaks are checked where the
// tests run it in-process.
extern "C" const char *__asan_default_options() { return "detect_leaks=0"; }

int main(int argc, char **argv) {
  // 0, 1 and 2 open, so that no file of its own takes their place (a
  // set-group-id start has glibc open them, on /dev/null the wrong way round).
  for (int fd = 0; fd <= 2; ++fd)
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd)
      return kDropCannotCreate;
  if (close_range(3, ~0U, 0) != 0)
    for (int fd = 3; fd < 1024; ++fd)
      close(fd);
  clearenv();
  // No handler, mask or ignored signal of the caller's stays; a broken
  // pipe or a file size limit becomes an error to clean up after, not death
  // with a half-written file.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig)
    signal(sig, SIG_DFL);
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
  umask(077);
  if (argc == 2 && strcmp(argv[1], kDropWaitingArg) == 0)
    return dropwaiting(2, "/var/spool/send");
  // -r ID: the caller's own spool file removed; nothing else is taken.
  if (argc == 3 && strcmp(argv[1], "-r") == 0)
    return spoolremove(2, "/var/spool/send", argv[2]);
  return senddrop(0, 1, 2, DropPaths{"/var/spool/send", kSpoolLimitFile, ""});
}
