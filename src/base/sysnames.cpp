#include "sysnames.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <pwd.h>
#include <unistd.h>

#include "files.h"

namespace {

Name username() {
  for (const char *variable : {"USER", "LOGNAME"}) {
    const char *v = getenv(variable);
    if (v != nullptr && v[0] != '\0')
      return {v, ""};
  }
  uid_t uid = geteuid();
  struct passwd pw, *found = nullptr;
  char buf[4096];
  if (getpwuid_r(uid, &pw, buf, sizeof buf, &found) == 0 && found != nullptr && found->pw_name[0] != '\0')
    return {found->pw_name, ""};
  return {"", "no login name for uid " + std::to_string(uid)};
}

Name hostname() {
  const char *v = getenv("HOSTNAME");
  if (v != nullptr && v[0] != '\0')
    return {v, ""};
  char buf[256];
  if (gethostname(buf, sizeof buf) != 0)
    return {"", std::string("no host name: ") + strerror(errno)};
  buf[sizeof buf - 1] = '\0';
  if (buf[0] == '\0')
    return {"", "no host name"};
  return {buf, ""};
}

Name canonicalname(const Name &host) {
  if (host.text.empty())
    return host;
  struct addrinfo hints = {}, *found = nullptr;
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  Name out = host;
  if (getaddrinfo(host.text.c_str(), nullptr, &hints, &found) == 0) {
    if (found != nullptr && found->ai_canonname != nullptr && found->ai_canonname[0] != '\0')
      out.text = found->ai_canonname;
    freeaddrinfo(found);
  }
  return out;
}

constexpr char kMailnameFile[] = "/etc/mailname";

Name mailname() {
  const std::string file = kMailnameFile;
  UniqueFd fd(open(kMailnameFile, O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  std::string text;
  if (fd.get() < 0 || readupto(fd.get(), 1024, &text) < 0)  // far more than a name's 255
    return {"", file + ": " + strerror(errno)};
  text.resize(std::min(text.find('\n'), text.size()));
  if (!text.empty() && text.back() == '\r')
    text.pop_back();
  if (text.empty())
    return {"", "the first line of " + file + " is empty"};
  return {text, ""};
}

struct Letter {
  char letter;
  unsigned bit;
  Name Names::*name;
};
constexpr Letter kLetters[] = {
    {'U', kNameUser, &Names::user},
    {'H', kNameHost, &Names::host},
    {'C', kNameCanonical, &Names::canonical},
    {'M', kNameMailname, &Names::mailname},
};

}  // namespace

Names systemnames(unsigned which) {
  Names names;
  try {
    Name host = (which & (kNameHost | kNameCanonical)) != 0 ? hostname() : Name();
    if (which & kNameUser)
      names.user = username();
    if (which & kNameHost)
      names.host = host;
    if (which & kNameCanonical)
      names.canonical = canonicalname(host);
    if (which & kNameMailname)
      names.mailname = mailname();
  } catch (...) {  // bad_alloc
    names = Names();
    names.user.why = names.host.why = names.canonical.why = names.mailname.why = "out of memory";
  }
  return names;
}

unsigned substitute(const std::string &value, const char *letters, const Names &names, std::string *out,
                    std::string *missing) {
  unsigned used = 0;
  out->clear();
  for (size_t i = 0; i < value.size(); ++i) {
    const Letter *found = nullptr;
    if (value[i] == '%' && i + 1 < value.size() && strchr(letters, value[i + 1]) != nullptr)
      for (const Letter &l : kLetters)
        if (l.letter == value[i + 1])
          found = &l;
    if (found == nullptr) {
      out->push_back(value[i]);
      continue;
    }
    const Name &name = names.*(found->name);
    if (!name.why.empty() && missing->empty())
      *missing = std::string("%") + found->letter + ": " + name.why;
    out->append(name.text);
    used |= found->bit;
    ++i;
  }
  return used;
}
