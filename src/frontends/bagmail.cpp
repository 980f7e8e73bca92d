#include "bagmail.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

#include "clientlib.h"
#include "run.h"
#include "setup.h"
#include "timestamp.h"

bool BagText::seek(int fd, unsigned long long offset) {
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  file.reset(own >= 0 ? fdopen(own, "rb") : nullptr);
  if (!file && own >= 0) {
    int err = errno;
    close(own);
    errno = err;
  }
  return file && fseeko(file.get(), static_cast<off_t>(offset), SEEK_SET) == 0;
}

bool BagMail::load(Run &run, const BagHeader &h, int fd) {
  if (!bag.seek(fd, h.length))
    return false;
  e = envelopefor(run, "");
  e.strict = true;
  e.recipients.push_back(h.address);
  if (run.account != nullptr) {
    rules = headerrules(run, run.whofrom);
    rules.from.clear();  // the account's sender is not the null sender's
  }
  text.in = bag.file.get();
  // Counted once, though asked whether it fits a chunk and for SIZE.
  text.size = [this, fd, at = static_cast<off_t>(h.length)](const WireCount &how) {
    long long &size = sizes[how.chunked ? 1 : 0];
    if (size == -2)
      size = bag.file ? wiresizeat(fd, at, how) : 0LL;
    return size;
  };
  text.received = receivedline(run.host_name, run.rfc5322dates);
  text.rules = run.account != nullptr ? &rules : nullptr;
  run.copy = MessageCopy{};
  text.copy = &run.copy;
  return true;
}

std::string toolarge(const Run &run, unsigned long long count) {
  const char *size = capability(run.link, "SIZE");
  unsigned long long limit = size != nullptr ? strtoull(size, nullptr, 10) : 0;
  if (limit > 0 && count > limit)  // SIZE 0: no limit stated
    return "too large: its text is " + std::to_string(count) + " bytes, and the relay takes at most " +
           std::to_string(limit) + " (SIZE)";
  if (limit == 0 && count > kBagTextMax)
    return "too large: its text is " + std::to_string(count) + " bytes, more than the " +
           std::to_string(kBagTextMax) + " taken without SIZE";
  return "";
}
