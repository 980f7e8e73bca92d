// sendmail command lines through parsesendmail: the input split at NUL
// bytes is argv[1...]. Each argument also goes through displayfrom as a
// name and through xtext, and both are read back here.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "fuzzutil.h"
#include "sendmailopts.h"

namespace {

constexpr size_t kMaxArgs = 64;

bool printableline(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f)
      return false;
  return true;
}

bool asciionly(const std::string &s) {
  for (unsigned char c : s)
    if (c < 0x20 || c > 0x7e)
      return false;
  return true;
}

int hexvalue(char c) { return c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1; }

std::string unxtext(const std::string &x) {
  std::string out;
  for (size_t i = 0; i < x.size(); ++i) {
    FUZZ_CHECK(x[i] >= '!' && x[i] <= '~' && x[i] != '=');
    if (x[i] != '+') {
      out += x[i];
      continue;
    }
    FUZZ_CHECK(i + 2 < x.size());
    int hi = hexvalue(x[i + 1]), lo = hexvalue(x[i + 2]);
    FUZZ_CHECK(hi >= 0 && lo >= 0);
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::string unbase64(const std::string &in) {
  FUZZ_CHECK(!in.empty() && in.size() % 4 == 0);
  std::string out(in.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char *>(out.data()),
                          reinterpret_cast<const unsigned char *>(in.data()), static_cast<int>(in.size()));
  size_t pad = in.back() != '=' ? 0 : in[in.size() - 2] == '=' ? 2 : 1;
  FUZZ_CHECK(n >= 0 && static_cast<size_t>(n) >= pad);
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// The display name as a reader of the field sees it.
std::string readphrase(const std::string &phrase) {
  if (phrase.compare(0, 10, "=?UTF-8?B?") == 0) {
    std::string out;
    size_t at = 0;
    for (;;) {
      size_t end = phrase.find(' ', at);
      std::string word = phrase.substr(at, end - at);
      FUZZ_CHECK(word.size() <= 75);
      FUZZ_CHECK(word.compare(0, 10, "=?UTF-8?B?") == 0 && word.size() > 12);
      FUZZ_CHECK(word.compare(word.size() - 2, 2, "?=") == 0);
      out += unbase64(word.substr(10, word.size() - 12));
      if (end == std::string::npos)
        return out;
      at = end + 1;
    }
  }
  if (phrase[0] == '"') {
    FUZZ_CHECK(phrase.size() >= 2 && phrase.back() == '"');
    std::string out;
    for (size_t i = 1; i + 1 < phrase.size(); ++i) {
      FUZZ_CHECK(phrase[i] != '"');
      if (phrase[i] == '\\')
        ++i;
      FUZZ_CHECK(i + 1 < phrase.size());
      out += phrase[i];
    }
    return out;
  }
  FUZZ_CHECK(phrase.find("=?") == std::string::npos);
  for (char c : phrase)
    FUZZ_CHECK(c == ' ' || std::string("()<>[]:;@\\,.\"").find(c) == std::string::npos);
  return phrase;
}

void checkname(const std::string &name) {
  const std::string address = "joe@example.org";
  std::string field = displayfrom(name, address);
  if (displaynamefault(name) != nullptr) {
    FUZZ_CHECK(field.empty());
    return;
  }
  FUZZ_CHECK(asciionly(field));
  size_t b = name.find_first_not_of(' ');
  if (b == std::string::npos) {
    FUZZ_CHECK(field == address);
    return;
  }
  std::string trimmed = name.substr(b, name.find_last_not_of(' ') - b + 1);
  const std::string tail = " <" + address + ">";
  FUZZ_CHECK(field.size() > tail.size() && field.compare(field.size() - tail.size(), tail.size(), tail) == 0);
  FUZZ_CHECK(readphrase(field.substr(0, field.size() - tail.size())) == trimmed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<std::string> args;
  std::string text(reinterpret_cast<const char *>(data), size);
  for (size_t at = 0; at <= text.size() && args.size() < kMaxArgs;) {
    size_t nul = text.find('\0', at);
    args.push_back(text.substr(at, nul - at));
    if (nul == std::string::npos)
      break;
    at = nul + 1;
  }
  if (size == 0)
    args.clear();
  std::vector<const char *> argv{"sendmail"};
  for (const std::string &a : args)
    argv.push_back(a.c_str());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(argv.size()) - 1;

  SendmailOptions o;
  std::string message;
  SendmailStatus status = parsesendmail(argc, argv.data(), &o, &message);
  if (status != SendmailStatus::kOk) {
    FUZZ_CHECK(status == SendmailStatus::kUsage || status == SendmailStatus::kUnsupported);
    FUZZ_CHECK(!message.empty() && printableline(message));
  } else {
    FUZZ_CHECK(message.empty());
    // The recipients are the last arguments, as given; one that begins
    // with '-' only after "--".
    size_t n = o.recipients.size();
    FUZZ_CHECK(n <= args.size());
    bool dashed = false;
    for (size_t i = 0; i < n; ++i) {
      FUZZ_CHECK(o.recipients[i] == args[args.size() - n + i] && !o.recipients[i].empty());
      dashed = dashed || o.recipients[i][0] == '-';
    }
    if (dashed)
      FUZZ_CHECK(n < args.size() && args[args.size() - n - 1] == "--");
    if (o.mode != SendmailMode::kDeliver)
      FUZZ_CHECK(n == 0 && !o.readrecipients);
    FUZZ_CHECK(o.verbose >= 0 && o.verbose <= static_cast<int>(size));
    // The DSN values in the form the relay is given.
    if (!o.notify.empty() && o.notify != "NEVER") {
      std::string seen;
      std::string rest = o.notify + ",";
      for (size_t at = 0; at < rest.size();) {
        size_t comma = rest.find(',', at);
        std::string w = rest.substr(at, comma - at);
        FUZZ_CHECK(w == "SUCCESS" || w == "FAILURE" || w == "DELAY");
        FUZZ_CHECK(seen.find(w) == std::string::npos);
        seen += w;
        at = comma + 1;
      }
    }
    FUZZ_CHECK(o.ret.empty() || o.ret == "FULL" || o.ret == "HDRS");
    FUZZ_CHECK(o.body.empty() || o.body == "7BIT" || o.body == "8BITMIME");
    FUZZ_CHECK(o.envid.size() <= 100 && asciionly(o.envid));
    FUZZ_CHECK(displaynamefault(o.fullname) == nullptr);
    FUZZ_CHECK(!displayfrom(o.fullname, "joe@example.org").empty());
    FUZZ_CHECK(o.sendergiven || o.sender.empty());
  }

  for (const std::string &a : args) {
    FUZZ_CHECK(unxtext(xtext(a)) == a);
    checkname(a);
  }
  return 0;
}
