// The queue file's header, written here alone: the user's queue and the
// system spool's helper share it, and with it the check of every value.
#include "queuefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <unistd.h>

bool queuedclean(const std::string &v) { return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

int queuedheader(const QueuedMessage &m, std::string *out) {
  bool spool = m.uid >= 0;
  std::string h = std::string(kQueueVersion) + "\n";
  char length[32];
  snprintf(length, sizeof length, "%0*lld\n", kTextLengthWidth, std::max(m.length, 0LL));
  h.append(kTextLengthName).append(length);
  bool clean = true;
  auto line = [&h, &clean](const char *name, const std::string &value) {
    clean = clean && queuedclean(value);
    h.append(name).append(": ").append(value) += '\n';
  };
  // Empty, these say nothing a reader does not assume; the user's queue
  // keeps every line it always had.
  auto some = [&line](const char *name, const std::string &value, bool always) {
    if (always || !value.empty())
      line(name, value);
  };
  line("Created", std::to_string(m.created));
  line("Next-Try", std::to_string(m.next));
  line("Tries", std::to_string(m.tries));
  if (spool)
    line("Uid", std::to_string(m.uid));
  some("Last-Reason", m.reason, !spool);
  some("Config", m.config, !spool);
  line("Account", m.account);
  if (m.sendergiven)
    line("Sender", m.sender);
  some("Full-Name", m.fullname, false);
  line("Envid", m.envid);
  line("Ret", m.ret);
  line("Body", m.body);
  line("Received", m.received);
  line("From-Field", m.from);
  line("Replace-From", m.replacefrom ? "yes" : "no");
  line("Date-Field", m.date);
  line("Message-ID-Field", m.msgid);
  line("Remove-Bcc", m.removebcc ? "yes" : "no");
  for (const std::string &r : m.recipients)
    line("Recipient", r);
  for (const std::string &d : m.done)
    line("Done", d);
  if (!clean) {
    errno = EINVAL;
    return -1;
  }
  *out = h + "\n";
  return 0;
}

int settextlength(int fd, long long length) {
  char digits[32];
  snprintf(digits, sizeof digits, "%0*lld", kTextLengthWidth, length);
  off_t at = static_cast<off_t>(sizeof kQueueVersion + sizeof kTextLengthName - 1);
  ssize_t n = pwrite(fd, digits, kTextLengthWidth, at);
  if (n == kTextLengthWidth)
    return 0;
  if (n >= 0)
    errno = EIO;
  return -1;
}

std::string newqueueid() {
  unsigned char r[6] = {};
  if (getentropy(r, sizeof r) != 0)
    return "";
  char id[64];
  snprintf(id, sizeof id, "%lld.%d.%02x%02x%02x%02x%02x%02x", static_cast<long long>(time(nullptr)),
           static_cast<int>(getpid()), r[0], r[1], r[2], r[3], r[4], r[5]);
  return id;
}

std::string queuednotify(const std::string &entry) {
  size_t sp = entry.find(' ');
  return sp == std::string::npos || entry.compare(0, sp, "-") == 0 ? "" : entry.substr(0, sp);
}

std::string queuedaddress(const std::string &entry) {
  size_t sp = entry.find(' ');
  return sp == std::string::npos ? "" : entry.substr(sp + 1);
}

std::string queuedentry(const std::string &notify, const std::string &address) {
  return (notify.empty() ? "-" : notify) + " " + address;
}

long long retryafter(int tries) {
  static const long long kSteps[] = {60, 300, 900, 1800};
  return tries >= 1 && tries <= 4 ? kSteps[tries - 1] : 3600;
}
