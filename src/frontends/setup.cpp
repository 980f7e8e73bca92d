#include "setup.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "clientlib.h"
#include "report.h"
#include "run.h"
#include "texts.h"
#include "trust.h"

#ifndef SEND_VERSION
#define SEND_VERSION "unknown"
#endif

// A closed standard descriptor would be taken by the socket: the transcript
// would go into the SMTP session, or the text be read from it.
void openstandardfds() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0)
      continue;
    int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

const char *sendversion() { return SEND_VERSION; }

bool useconfig(Run &run, bool sendergiven, const char *accountname, bool warn) {
  if (!useconfigfile(run, accountname, sendergiven ? run.whofrom : "", warn))
    return false;
  std::string error;
  if (!sendergiven) {
    std::string own;
    if (ownsender(run.config, *run.account, &own, &error) == 0)
      snprintf(run.whofrom, sizeof run.whofrom, "%s", own.c_str());
    else if (!run.whoto.empty()) {  // send's own message; sendbags' go from the null sender
      printf(text::kConfigError, error.c_str());
      return false;
    }
  }
  return useaccount(run);
}

void startsignals() {
  // A reader of the transcript that went away must not stop the run: the
  // notice is still due. Writes to the relay never raise it either.
  signal(SIGPIPE, SIG_IGN);
  // An ignored SIGCHLD survives exec, and makes the kernel reap children
  // unasked: passwordeval's shell could then never be waited for.
  signal(SIGCHLD, SIG_DFL);
}

int startprogram(int argc, char **argv, const char *name, const char *usage) {
  openstandardfds();
  startsignals();
  if (argc == 2 && strcmp(argv[1], "--help") == 0) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc == 2 && strcmp(argv[1], "--version") == 0) {
    printf(text::kVersion, name, SEND_VERSION);
    return 0;
  }
  return -1;
}

int startsession(Run &run, const char **host) {
  Failure f = openrelay(run, run.whofrom, host);
  if (!f)
    return 0;
  if (*host == nullptr) {
    fprintf(stderr, text::kNoServerName, kServerFile);
    fprintf(stderr, text::kFixServerFile);
    return 1;
  }
  if (f.fault == Fault::kLocal && f.phase == Phase::kAuth)
    return 1;  // said already
  return reportfailure(f, run.link, *host);
}

void recordverdicts(Run &run, const std::vector<Verdict> &verdicts) {
  for (size_t i = 0; i < verdicts.size() && i < run.whoto.size(); ++i) {
    recipient &r = run.whoto[i];
    const std::string &reply = verdicts[i].text.empty() ? verdicts[i].reply.text : verdicts[i].text;
    r.reason.assign(reply, 0, std::min(reply.size(), static_cast<size_t>(kTextSize - 1)));
    r.accepted = verdicts[i].accepted;
    run.sendok = run.sendok || r.accepted;
    run.sendbounce = run.sendbounce || !r.accepted;
  }
}

Notice noticeof(const Run &run) {
  Notice n = noticefor(run, run.whofrom);
  for (const recipient &r : run.whoto)
    if (!r.accepted)
      n.refused.push_back({r.address, r.reason});
  n.copy = &run.copy;
  return n;
}
