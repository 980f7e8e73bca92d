// The sendmail command line: getopt's syntax over Postfix's and msmtp's
// table of options, with the modes this program has not refused by name.
#include "sendmailopts.h"

#include <cstring>
#include <string_view>

#include "ascii.h"
#include "base64.h"
#include "texts.h"

namespace {

constexpr size_t kEnvidMax = 100;  // RFC 3461, counted on the raw value as Postfix does

std::string upper(std::string_view text) {
  std::string out(text);
  for (char &c : out)
    if (c >= 'a' && c <= 'z')
      c = static_cast<char>(c - 32);
  return out;
}

// Option letters that take a value, attached or as the next argument. -q
// takes only an attached one: alone it means "now".
bool takesvalue(char c) { return c != '\0' && strchr("ABCFLNORVXabfhor", c) != nullptr; }

const char *modename(char c) {
  switch (c) {
    case 'd': return text::kSmModeDaemon;
    case 's': return text::kSmModeSmtp;
    case 'v': return text::kSmModeVerify;
    case 't': return text::kSmModeTest;
    case 'h': case 'H': return text::kSmModeHostStatus;
    case 'P': return text::kSmModePrint;
    default: return text::kSmModeOther;
  }
}

SendmailStatus fail(SendmailStatus status, std::string text, std::string *message) {
  *message = std::move(text);
  return status;
}

SendmailStatus usage(std::string text, std::string *message) {
  return fail(SendmailStatus::kUsage, std::move(text), message);
}

// -N: NEVER alone, or a comma list of SUCCESS, FAILURE and DELAY, each once,
// in any case; blanks around the words are allowed.
bool setnotify(std::string_view value, std::string *out) {
  out->clear();
  for (;;) {
    size_t comma = value.find(',');
    std::string_view word = value.substr(0, comma);
    size_t b = word.find_first_not_of(" \t");
    word = b == std::string_view::npos ? std::string_view() : word.substr(b, word.find_last_not_of(" \t") - b + 1);
    std::string w = upper(word);
    if (w != "NEVER" && w != "SUCCESS" && w != "FAILURE" && w != "DELAY")
      return false;
    // No word is the end of another, so a repeat is found as a whole word.
    if (out->find(w) != std::string::npos || (w == "NEVER" && !out->empty()) || *out == "NEVER")
      return false;
    *out += (out->empty() ? "" : ",") + w;
    if (comma == std::string_view::npos)
      break;
    value.remove_prefix(comma + 1);
  }
  return true;
}

// -V's envelope id into o.
SendmailStatus takeenvid(const std::string &value, SendmailOptions *o, std::string *message) {
  if (value.empty() || value.size() > kEnvidMax)
    return usage(formatted(text::kSmEnvidLength, kEnvidMax), message);
  for (char ch : value)
    if (ch < 0x20 || ch > 0x7e)
      return usage(text::kSmEnvidAscii, message);
  o->envid = value;
  return SendmailStatus::kOk;
}

// -b's mode into o, as written into *mode.
SendmailStatus takemode(const std::string &value, SendmailOptions *o, std::string *mode, std::string *message) {
  if (value == "m" || value == "p" || value == "i") {
    o->mode = value == "m" ? SendmailMode::kDeliver : value == "p" ? SendmailMode::kList : SendmailMode::kAliases;
    *mode = "-b" + value;
    return SendmailStatus::kOk;
  }
  if (value.size() == 1)
    return fail(SendmailStatus::kUnsupported,
                formatted(text::kSmModeUnsupported, shown(value).c_str(), modename(value[0])), message);
  return usage(formatted(text::kSmModeUnknown, shown(value).c_str()), message);
}

// One option with its value into o.
SendmailStatus takevalue(char c, const std::string &value, SendmailOptions *o, std::string *mode,
                         std::string *message) {
  switch (c) {
    case 'f':
    case 'r':
      o->sendergiven = true;
      o->sender = value;
      break;
    case 'F':
      if (const char *fault = displaynamefault(value))
        return usage(formatted(text::kSmFullnameFault, fault), message);
      o->fullname = value;
      break;
    case 'N':
      if (!setnotify(value, &o->notify))
        return usage(formatted(text::kSmNotifyInvalid, shown(value).c_str()), message);
      break;
    case 'R': {
      std::string v = upper(value);
      if (v != "FULL" && v != "HDRS" && v != "HEADERS")
        return usage(formatted(text::kSmReturnInvalid, shown(value).c_str()), message);
      o->ret = v == "FULL" ? "FULL" : "HDRS";
      break;
    }
    case 'V':
      return takeenvid(value, o, message);
    case 'B': {
      std::string v = upper(value);
      if (v != "7BIT" && v != "8BITMIME")
        return usage(formatted(text::kSmBodyInvalid, shown(value).c_str()), message);
      o->body = v;
      break;
    }
    case 'a':
    case 'C':
      if (value.empty())
        return usage(formatted(c == 'a' ? text::kSmNeedsAccount : text::kSmNeedsPath, c), message);
      (c == 'a' ? o->account : o->configfile) = value;
      break;
    case 'o':
      // -oi as -i; sendmail's other options (-oem, -odi, -oXvalue) have
      // their counterparts in the configuration file, or none.
      if (!value.empty() && value[0] == 'i')
        o->ignoredots = true;
      break;
    case 'A':  // -Am, -Ac: which sendmail configuration file
      break;
    case 'b':
      return takemode(value, o, mode, message);
    default:  // -L label, -h hops, -X logfile, -O option=value: taken and ignored
      break;
  }
  return SendmailStatus::kOk;
}

// -q alone, or with an interval ("30m", "1h"): a queue run now. -qI, -qR
// and -qS, as Sendmail's, choose messages by a substring of their id, a
// recipient or the sender; sendmail's other queue runs are refused.
SendmailStatus takequeue(const std::string &value, SendmailOptions *o, std::string *mode, std::string *message) {
  o->mode = SendmailMode::kQueueRun;  // the interval is for a daemon: there is none
  *mode = "-q" + shown(value);
  if (value.empty() || (value[0] >= '0' && value[0] <= '9'))
    return SendmailStatus::kOk;
  std::vector<std::string> *list = value[0] == 'I' ? &o->queueids : value[0] == 'R' ? &o->queueto
                                   : value[0] == 'S' ? &o->queuefrom : nullptr;
  if (list == nullptr)
    return fail(SendmailStatus::kUnsupported, formatted(text::kSmQueueRunUnsupported, shown(value).c_str()), message);
  if (value.size() == 1)
    return usage(formatted(text::kSmQueueNeedsSubstring, value.c_str()), message);
  list->push_back(value.substr(1));
  return SendmailStatus::kOk;
}

SendmailStatus takeflag(char c, SendmailOptions *o, std::string *message) {
  switch (c) {
    case 't':
      o->readrecipients = true;
      break;
    case 'i':
      o->ignoredots = true;
      break;
    case 'v':
      ++o->verbose;
      break;
    case 'G':  // a relayed rather than a first submission
    case 'U':  // a first submission
    case 'n':  // no alias expansion
    case 'm':  // me too: the sender is kept in alias expansions
      break;
    case 'I':
      return fail(SendmailStatus::kUnsupported, text::kSmModeInitAliases, message);
    case 'M':  // -Mrm alone, as Exim has it
      return usage(text::kSmOnlyMrm, message);
    default:
      return usage(formatted(text::kSmUnknownOption, ("-" + shown(std::string(1, c))).c_str()), message);
  }
  return SendmailStatus::kOk;
}

// A long option, "--due" or "--account[=]NAME"; *i steps past a value
// taken from the next argument.
SendmailStatus takelong(const std::string &arg, int argc, const char *const *argv, int *i, SendmailOptions *o,
                        std::string *message) {
  if (arg == "--due") {
    o->due = true;
    return SendmailStatus::kOk;
  }
  if (arg.compare(0, 10, "--account=") == 0 || arg == "--account") {
    std::string value;
    if (arg.size() > 9)
      value = arg.substr(10);
    else if (*i + 1 < argc && argv[*i + 1][0] != '-')
      value = argv[++*i];
    if (value.empty())
      return usage(formatted(text::kSmNeedsAccountLong, "--account"), message);
    o->account = value;
    return SendmailStatus::kOk;
  }
  return usage(formatted(text::kSmUnknownOption, shown(arg.substr(0, arg.find('='))).c_str()), message);
}

// A group of flags, perhaps ending in one that takes a value (attached, or
// the next argument: *i steps past it).
SendmailStatus takegroup(const std::string &arg, int argc, const char *const *argv, int *i, SendmailOptions *o,
                         std::string *mode, std::string *message) {
  for (size_t k = 1; k < arg.size(); ++k) {
    char c = arg[k];
    if (c == 'q')
      return takequeue(arg.substr(k + 1), o, mode, message);
    if (takesvalue(c)) {
      std::string value;
      if (k + 1 < arg.size()) {
        value = arg.substr(k + 1);
      } else if (*i + 1 < argc && argv[*i + 1][0] != '-') {
        value = argv[++*i];
      } else {
        // At the end, or before what looks like the next option: "-f -i"
        // is a caller whose sender came out empty, not a sender "-i".
        return usage(*i + 1 < argc ? formatted(text::kSmNeedsValueNotOption, c, shown(argv[*i + 1]).c_str())
                                   : formatted(text::kSmNeedsValue, c),
                     message);
      }
      return takevalue(c, value, o, mode, message);
    }
    SendmailStatus status = takeflag(c, o, message);
    if (status != SendmailStatus::kOk)
      return status;
  }
  return SendmailStatus::kOk;
}

// What the options chose, checked against the arguments after them.
SendmailStatus checkmode(const std::string &mode, SendmailOptions *o, std::string *message) {
  if (o->mode == SendmailMode::kRemove) {
    if (o->recipients.empty())
      return usage(text::kSmMrmNeedsIds, message);
    o->removeids.swap(o->recipients);
  }
  if (o->mode != SendmailMode::kDeliver) {
    if (!o->recipients.empty())
      return usage(formatted(text::kSmNoRecipientsWith, mode.c_str()), message);
    if (o->readrecipients)
      return usage(formatted(text::kSmReadRecipientsWith, mode.c_str()), message);
  }
  if (o->due && o->mode != SendmailMode::kQueueRun)
    return usage(text::kSmDueOnlyQueue, message);
  return SendmailStatus::kOk;
}

}  // namespace

SendmailStatus parsesendmail(int argc, const char *const *argv, SendmailOptions *o, std::string *message) {
  std::string mode;  // the option that chose a mode other than the default, as given
  int i = 1;
  bool dashdash = false;
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.empty() || arg[0] != '-')
      break;
    if (arg == "--") {
      dashdash = true;
      ++i;
      break;
    }
    if (arg == "-")
      return usage(text::kSmLoneDash, message);
    SendmailStatus status = SendmailStatus::kOk;
    if (arg == "-Mrm") {
      o->mode = SendmailMode::kRemove;
      mode = arg;
    } else if (arg.compare(0, 2, "--") == 0) {
      status = takelong(arg, argc, argv, &i, o, message);
    } else {
      status = takegroup(arg, argc, argv, &i, o, &mode, message);
    }
    if (status != SendmailStatus::kOk)
      return status;
  }
  for (; i < argc; ++i) {
    const std::string arg = argv[i];
    if (!dashdash && arg[0] == '-')
      return usage(formatted(text::kSmOptionAfterRecipients, shown(arg).c_str()), message);
    if (arg.empty())
      return usage(formatted(text::kSmRecipientEmpty, o->recipients.size() + 1), message);
    o->recipients.push_back(arg);
  }
  return checkmode(mode, o, message);
}

std::string xtext(const std::string &text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c >= '!' && c <= '~' && c != '+' && c != '=') {
      out += ch;
    } else {
      out += '+';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
