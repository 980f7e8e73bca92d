#include "notice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ascii.h"
#include "bagfile.h"
#include "run.h"
#include "timestamp.h"
#include "texts.h"

void composenotice(Run &run) {
  std::string &n = run.bouncenote;
  n.clear();
  n.reserve(kCopySize);
  // With a file, the Message-ID's domain: the account's, else the
  // sender's; the bare host name is no address anyone can answer.
  if (run.account != nullptr && !run.account->domain.empty())
    n.append("From: MAILER-DAEMON@").append(run.account->domain).append("\n");
  else if (!run.maildomain.empty())
    n.append("From: MAILER-DAEMON@").append(run.maildomain).append("\n");
  else
    n.append("From: mailer-daemon@").append(run.host_name).append("\n");
  n.append("To: ").append(run.whofrom).append("\n");
  n.append("Date: ").append(run.rfc5322dates ? rfc5322date(time(nullptr)) : currentunixdate()).append("\n");
  n.append("Subject: undeliverable mail\n");
  n.append("\nThe following address(es) were undeliverable.\n\n");
  for (const recipient &r : run.whoto) {
    if (r.accepted)
      continue;
    n.append(" address: ").append(r.address).append("\n");
    // The relay's words, shown as they are on standard error: no terminal
    // escape of its reply reaches the mail.
    n.append(" reason : ").append(printable(std::string(r.reason))).append("\n\n");
  }
  n.append("\n --- Message follows: --- (may be truncated if long)\n\n");
}

namespace {

// The bag file: the rmail line, the notice, the copy; the notice and the
// copy alone in *text when given.
std::string bagfile(Run &run, std::string *text = nullptr) {
  composenotice(run);
  const MessageCopy &copy = run.copy;
  char batch[kTextSize + 32];
  snprintf(batch, sizeof batch, "#! rmail %lu %s\n",
           static_cast<unsigned long>(run.bouncenote.size() + static_cast<size_t>(copy.copylen)), run.whofrom);
  std::string file;
  file.reserve(strlen(batch) + run.bouncenote.size() + static_cast<size_t>(copy.copylen));
  file.append(batch).append(run.bouncenote).append(copy.bouncemsg, static_cast<size_t>(copy.copylen));
  if (text != nullptr)
    text->assign(file, strlen(batch));
  return file;
}

}  // namespace

int writebounce(Run &run, std::string *stored) {
  std::string file = bagfile(run);
  int r = storebag(run.bagdir, file.data(), file.size(), stored);
  if (r == -1)
    fprintf(stderr, text::kCannotCreateBag, run.bagdir, strerror(errno));
  else if (r < 0)
    fprintf(stderr, text::kCannotWriteBag, run.bagdir, strerror(errno));
  return 0;
}

void holdnotice(Run &run, HeldNotice *held) {
  std::string file = bagfile(run, &held->text);
  held->bag.clear();
  held->why.clear();
  if (!run.bagfault.empty()) {
    held->why = run.bagfault;  // no directory to store it in: it goes from memory
    return;
  }
  if (storelockedbag(run.bagdir, file.data(), file.size(), &held->bag, &held->lock) != 0) {
    held->why = strerror(errno);
    held->bag.clear();
  }
}
