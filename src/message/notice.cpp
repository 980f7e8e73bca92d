#include "notice.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "ascii.h"
#include "bagfile.h"
#include "timestamp.h"
#include "texts.h"

std::string noticetext(const Notice &notice) {
  std::string n;
  n.reserve(kCopySize);
  if (!notice.domain.empty())
    n.append("From: MAILER-DAEMON@").append(notice.domain).append("\n");
  else
    n.append("From: mailer-daemon@").append(notice.host).append("\n");
  n.append("To: ").append(notice.to).append("\n");
  n.append("Date: ").append(notice.rfc5322date ? rfc5322date(time(nullptr)) : currentunixdate()).append("\n");
  n.append(notice.words->subject);
  n.append(notice.words->intro);
  for (const Refusal &r : notice.refused) {
    n.append(text::kNoticeAddress).append(r.address).append("\n");
    // The relay's words, shown as they are on standard error: no terminal
    // escape of its reply reaches the mail.
    n.append(text::kNoticeReason).append(printable(r.reason)).append("\n\n");
  }
  n.append(notice.words->follows);
  return n;
}

namespace {

// The bag file: the rmail line, the notice, the copy; the notice and the
// copy alone in *text when given.
std::string bagfile(const Notice &notice, std::string *text = nullptr) {
  std::string n = noticetext(notice);
  size_t copylen = notice.copy != nullptr ? static_cast<size_t>(notice.copy->copylen) : 0;
  std::string batch = "#! rmail " + std::to_string(n.size() + copylen) + " " + notice.to + "\n";
  std::string file;
  file.reserve(batch.size() + n.size() + copylen);
  file.append(batch).append(n);
  if (copylen > 0)
    file.append(notice.copy->bouncemsg, copylen);
  if (text != nullptr)
    text->assign(file, batch.size());
  return file;
}

}  // namespace

int storenotice(const Notice &n, const char *bagdir, std::string *stored) {
  std::string file = bagfile(n);
  int r = storebag(bagdir, file.data(), file.size(), stored);
  if (r == -1)
    fprintf(stderr, text::kCannotCreateBag, bagdir, strerror(errno));
  else if (r < 0)
    fprintf(stderr, text::kCannotWriteBag, bagdir, strerror(errno));
  return 0;
}

void holdnotice(const Notice &n, const char *bagdir, const std::string &bagfault, HeldNotice *held) {
  std::string file = bagfile(n, &held->text);
  held->bag.clear();
  held->why.clear();
  if (!bagfault.empty()) {
    held->why = bagfault;  // no directory to store it in: it goes from memory
    return;
  }
  if (storelockedbag(bagdir, file.data(), file.size(), &held->bag, &held->lock) != 0) {
    held->why = strerror(errno);
    held->bag.clear();
  }
}
