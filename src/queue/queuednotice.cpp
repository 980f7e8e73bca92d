/*
 * Stores a notice as an ordinary entry of the user's own queue, with the configuration and account
 * that a later run needs to send it. The text is first gathered in a temporary file, which
 * writequeued then reads, and the id is handed out and remembered only once that has succeeded.
 */
#include "queuednotice.h"

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "files.h"
#include "paths.h"
#include "queuedirs.h"
#include "queuefile.h"
#include "relay.h"
#include "spool.h"
#include "timestamp.h"
#include "userqueues.h"

bool noticequeued(const std::string &config, const Account *account) {
  if (config == kSystemConfig || account == nullptr)
    return false;
  // Compared as absolute paths, so that a relative name for the default file does not count as
  // another configuration.
  return absolutepath(config) != absolutepath(defaultconfig());
}

int queuenotice(const Relay &relay, const std::string &config, const Notice &n, std::string *id) {
  std::string dir = queuedir();
  if (dir.empty()) {
    errno = ENOENT;
    return -1;
  }
  std::string note = noticetext(n);
  size_t copylen = n.copy != nullptr ? static_cast<size_t>(n.copy->copylen) : 0;
  File text(tmpfile());
  // Flushed here because writequeued is given the bare descriptor and would miss whatever stdio
  // still buffers.
  if (!text || fwrite(note.data(), 1, note.size(), text.get()) != note.size() ||
      (copylen > 0 && fwrite(n.copy->bouncemsg, 1, copylen, text.get()) != copylen) || fflush(text.get()) != 0)
    return -1;
  QueuedMessage m;
  m.created = m.next = time(nullptr);
  m.config = absolutepath(config);
  m.account = relay.account->name;
  m.sender = "";  // a notice goes from the null sender
  m.recipients.push_back(queuedentry("", n.to));
  // The notice has its own From and Date; the rest as a notice sent now.
  HeaderRules rules = headerrules(relay, n.to.c_str());
  m.received = receivedline(relay.host_name, true);
  m.date = rules.date;
  m.msgid = rules.msgid;
  m.removebcc = rules.removebcc;
  if (writequeued(dir, m, fileno(text.get()), 0) != 0)
    return -1;
  *id = m.id;
  queuedbythisrun().insert(m.id);
  markwaiting();  // the system's runs deliver it too
  return 0;
}
