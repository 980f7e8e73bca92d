#include "sendbags.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "files.h"
#include "queuerun.h"
#include "sendmailqueue.h"
#include "setup.h"
#include "sizes.h"
#include "texts.h"

namespace {

// Reads the options and directories into *r; 0 to go on, else the exit status.
int scanargs(int argc, char **argv, BagsRun *r) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    if (arg[0] != '-') {
      r->dirs.push_back(arg);
      continue;
    }
    if (arg[1] != 'C') {
      printf(text::kUnknownOption, arg);  // as send says it; stdout is stderr here
      continue;
    }
    if (strlen(arg + 2) >= kTextSize) {
      printf(text::kConfigPathTooLong, kTextSize - 1);
      return 1;
    }
    r->config = arg + 2;
  }
  if (!r->dirs.empty())
    return 0;
  const char *bags = getenv("BAGS");
  if (bags == nullptr || *bags == '\0') {
    printf(text::kNoBagDirectory);
    return 1;
  }
  r->dirs.push_back(bags);
  return 0;
}

// Standard output carries the bags' lines only: what the session prints
// there (its connection state) joins the transcript on standard error. The
// stream of the bags' lines, null after saying why there is none.
File reportstream() {
  int out = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  File report(out >= 0 ? fdopen(out, "w") : nullptr);
  if (!report || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    perror("sendbags: standard output");
    if (!report && out >= 0)
      close(out);
    return File();
  }
  setvbuf(report.get(), nullptr, _IOLBF, 0);
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return report;
}

}  // namespace

int sendbags(const BagsRun &r) {
  File report = reportstream();
  return report ? deliverbags(r, report.get()) : 1;
}

int sendbags_main(int argc, char **argv) {
  if (startprogram(argc, argv, "sendbags", text::kBagsUsage) == 0)
    return 0;
  File report = reportstream();
  if (!report)
    return 1;
  BagsRun r;
  r.forsendmail = false;
  if (int status = scanargs(argc, argv, &r))
    return status;
  int status = deliverbags(r, report.get());
  // Then what the sendmail front end queued, as sendmail -q sends it.
  if (queuedue()) {
    QueueRun q;
    q.verbose = true;
    q.due = true;  // a timer's run: the backoff stands
    status = !runqueue(q) ? 1 : status;
  }
  return status;
}
