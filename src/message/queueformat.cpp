// The queue file's header, by its table of fields: written here alone,
// each value checked, and read and handed to the spool's helper by the same
// rows. The user's queue and the system spool's helper share it.
#include "queuefile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <unistd.h>

bool queuedclean(const std::string &v) { return v.find_first_of(std::string("\r\n\0", 3)) == std::string::npos; }

namespace {

bool number(const std::string &v, long long *out) {
  char *end = nullptr;
  errno = 0;
  long long n = strtoll(v.c_str(), &end, 10);
  if (v.empty() || *end != '\0' || errno != 0 || n < 0)
    return false;
  *out = n;
  return true;
}

// f's value in m, as its line holds it; for a list, its entry at.
std::string fieldtext(const QueueField &f, const QueuedMessage &m, size_t at) {
  const FieldMember &p = f.member;
  switch (f.kind) {
    case QueueField::kLength: {
      char digits[32];
      snprintf(digits, sizeof digits, "%0*lld", kTextLengthWidth, std::max(m.*p.number, 0LL));
      return digits;
    }
    case QueueField::kTime:
    case QueueField::kUid:
      return std::to_string(m.*p.number);
    case QueueField::kCount:
      return std::to_string(m.*p.count);
    case QueueField::kFlag:
      return m.*p.flag ? "yes" : "no";
    case QueueField::kRecipients:
    case QueueField::kVerdicts:
      return (m.*p.list)[at];
    case QueueField::kText:
      break;
  }
  return m.*p.text;
}

bool empty(const QueueField &f, const QueuedMessage &m) {
  return f.kind == QueueField::kText && (m.*f.member.text).empty();
}

// Whether m's file holds f: empty, a field may say nothing a reader does
// not assume, and the user's queue keeps every line it always had.
bool infile(const QueueField &f, const QueuedMessage &m) {
  bool spool = m.uid >= 0;
  switch (f.written) {
    case QueueField::kSpool:
      return spool;
    case QueueField::kQueue:
      return !spool || !empty(f, m);
    case QueueField::kNotEmpty:
      return !empty(f, m);
    case QueueField::kGiven:
      return m.sendergiven;
    case QueueField::kAlways:
      break;
  }
  return true;
}

// Whether the hand-over holds f: what the caller gave, and root's alone
// from root. The completion goes whole, once it has its trace line.
bool handedover(const QueueField &f, const QueuedMessage &m, bool root) {
  if (f.handed == 0 || (f.setter != QueueField::kCaller && !root))
    return false;
  if (f.written == QueueField::kGiven)
    return m.sendergiven;
  if (f.setter == QueueField::kCompletion)
    return !m.received.empty();
  return !empty(f, m);
}

// f's lines of m onto h, one for each entry of a list; false when a value
// would break its line.
bool appendfield(const QueueField &f, const QueuedMessage &m, std::string *h) {
  bool list = f.member.list != nullptr;
  size_t n = list ? (m.*f.member.list).size() : 1;
  bool clean = true;
  for (size_t i = 0; i < n; ++i) {
    std::string v = fieldtext(f, m, i);
    clean = clean && queuedclean(v);
    h->append(f.name).append(": ").append(v) += '\n';
  }
  return clean;
}

}  // namespace

const QueueField *queuefield(const std::string &name) {
  for (const QueueField &f : QueueField::kFields)
    if (name == f.name)
      return &f;
  return nullptr;
}

bool setqueued(const QueueField &f, const std::string &v, QueuedMessage *m) {
  const FieldMember &p = f.member;
  long long n = 0;
  switch (f.kind) {
    case QueueField::kLength: {
      bool once = m->*p.number < 0;
      return v.size() == kTextLengthWidth && number(v, &(m->*p.number)) && once;
    }
    case QueueField::kTime:
      return number(v, &(m->*p.number));
    case QueueField::kUid: {
      bool once = m->*p.number < 0;  // a second would make the owner check ambiguous
      return number(v, &(m->*p.number)) && once;
    }
    case QueueField::kCount: {
      bool ok = number(v, &n) && n < 1000000;
      m->*p.count = static_cast<int>(n);
      return ok;
    }
    case QueueField::kFlag:
      m->*p.flag = v == "yes";
      return v == "yes" || v == "no";
    case QueueField::kRecipients:
      if (queuedaddress(v).empty())
        return false;
      (m->*p.list).push_back(v);
      return true;
    case QueueField::kVerdicts:
      (m->*p.list).push_back(v);
      return true;
    case QueueField::kText:
      break;
  }
  m->*p.text = v;
  m->sendergiven = m->sendergiven || f.written == QueueField::kGiven;
  return true;
}

int queuedheader(const QueuedMessage &m, std::string *out) {
  std::string h = std::string(kQueueVersion) + "\n";
  bool clean = true;
  for (const QueueField &f : QueueField::kFields)
    if (infile(f, m))
      clean = appendfield(f, m, &h) && clean;
  for (const std::string &line : m.unknown) {
    clean = clean && queuedclean(line);
    h.append(line) += '\n';
  }
  if (!clean) {
    errno = EINVAL;
    return -1;
  }
  *out = h + "\n";
  return 0;
}

std::string queuedenvelope(const QueuedMessage &m, bool root) {
  std::string h;
  for (int place = 1;; ++place) {
    const QueueField *at = nullptr;
    for (const QueueField &f : QueueField::kFields)
      if (f.handed == place)
        at = &f;
    if (at == nullptr)
      return h + "\n";
    if (handedover(*at, m, root))
      appendfield(*at, m, &h);
  }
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

long long retrytime(long long created, int tries, long long now, long long lifetime) {
  static const long long kSteps[] = {60, 300, 900, 1800};
  long long after = tries >= 1 && tries <= 4 ? kSteps[tries - 1] : 3600;
  return std::min(now + after, created + lifetime);
}
