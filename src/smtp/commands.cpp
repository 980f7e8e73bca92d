#include "commands.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ascii.h"
#include "clientlib.h"
#include "texts.h"

namespace {

// MAIL FROM or RCPT TO (verb) for address.
std::string envelopeline(const char *verb, const Envelope &e, const std::string &address, const std::string &params) {
  char line[kCommandLine];
  snprintf(line, sizeof line, "%s:%s<%.255s>%s", verb, e.extended || e.strict ? "" : " ", address.c_str(),
           params.c_str());
  return line;
}

// The parameters of MAIL FROM that the relay offers and the text needs.
Failure mailparameters(Link &link, const char *host, const Envelope &e, const TextSource &t, const Then &then,
                       std::string *params) {
  if (const char *limit = capability(link, "SIZE")) {
    long long size = -1;
    if (then.whole) {
      size = static_cast<long long>(then.whole->size());  // the bytes of BDAT, exactly
    } else if (then.chunks) {
      size = then.size;
    } else if ((size = t.size ? t.size(WireCount{true, t.rules}) : -1) >= 0) {
      // RFC 1870 counts the text as BDAT would carry it: header rules
      // applied, neither the doubled dots nor the dot line.
      size += static_cast<long long>(strlen(t.received)) + 2;
    }
    if (size >= 0) {
      long long most = atoll(limit);
      if (most > 0 && size > most)
        return localfailure(Phase::kMail, formatted(text::kTooLarge, size, most, host), true);
      *params += " SIZE=" + std::to_string(size);
    }
  }
  // RFC 6152 allows it for 7-bit text too, and the text is sent as it is.
  if (capability(link, "8BITMIME") != nullptr)
    *params += " BODY=" + (e.body.empty() ? std::string("8BITMIME") : e.body);
  const std::string *wide = isascii(e.sender) ? nullptr : &e.sender;
  for (size_t i = 0; i < e.recipients.size() && wide == nullptr; ++i)
    if (!isascii(e.recipients[i]))
      wide = &e.recipients[i];
  if (wide != nullptr) {
    if (capability(link, "SMTPUTF8") == nullptr)
      return localfailure(Phase::kMail, formatted(text::kNoSmtpUtf8, host, wide->c_str()), true);
    *params += " SMTPUTF8";
  }
  if (!e.notify.empty() || !e.ret.empty() || !e.envid.empty()) {
    if (capability(link, "DSN") == nullptr) {
      fprintf(stderr, text::kNoDsn, host);
    } else {
      if (!e.ret.empty())
        *params += " RET=" + e.ret;
      if (!e.envid.empty())
        *params += " ENVID=" + e.envid;
    }
  }
  return Failure{};
}

}  // namespace

std::string mailcommand(const Envelope &e, const std::string &params) {
  return envelopeline("MAIL FROM", e, e.sender, params);
}

std::string rcptcommand(const Envelope &e, const std::string &address, const std::string &params) {
  return envelopeline("RCPT TO", e, address, params);
}

std::string bdatcommand(size_t size, bool last) { return "BDAT " + std::to_string(size) + (last ? " LAST" : ""); }

Failure envelopecommands(Link &link, const char *host, const Envelope &e, const TextSource &t, const Then &then,
                         EnvelopeCommands *commands) {
  std::string params, notify;
  if (e.extended) {
    if (Failure f = mailparameters(link, host, e, t, then, &params))
      return f;
    if (!e.notify.empty() && capability(link, "DSN") != nullptr)
      notify = " NOTIFY=" + e.notify;
  }
  commands->mail = mailcommand(e, params);
  commands->rcpts.clear();
  for (const std::string &r : e.recipients)
    commands->rcpts.push_back(rcptcommand(e, r, notify));
  return Failure{};
}
