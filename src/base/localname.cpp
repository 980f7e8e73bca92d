#include "localname.h"

#include <arpa/inet.h>
#include <climits>
#include <cstdio>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "files.h"

namespace {

std::string canonicalname() {
  char host[HOST_NAME_MAX + 1] = "";
  if (gethostname(host, sizeof host) != 0)
    return "";
  host[sizeof host - 1] = '\0';
  addrinfo hints{};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0)
    return strchr(host, '.') != nullptr ? host : "";
  std::string name = found->ai_canonname != nullptr ? found->ai_canonname : "";
  freeaddrinfo(found);
  if (name.find('.') == std::string::npos)
    name = strchr(host, '.') != nullptr ? host : "";
  return name;
}

// The first line of path, blanks around it dropped.
std::string firstline(const char *path) {
  File in(fopen(path, "re"));
  if (!in)
    return "";
  char line[256];
  if (fgets(line, sizeof line, in.get()) == nullptr)
    return "";
  std::string s(line);
  while (!s.empty() && strchr(" \t\r\n", s.back()) != nullptr)
    s.pop_back();
  size_t start = s.find_first_not_of(" \t");
  return start == std::string::npos ? "" : s.substr(start);
}

}  // namespace

std::string fullhostname(const char *mailname) {
  std::string name = canonicalname();
  return name.empty() ? firstline(mailname) : name;
}

std::string addressliteral(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr *>(&ss), &len) != 0)
    return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&ss);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr)
      return std::string("[") + text + "]";
  } else if (ss.ss_family == AF_INET6) {
    const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
      if (inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], text, sizeof text) != nullptr)
        return std::string("[") + text + "]";
    } else if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text) != nullptr) {
      return std::string("[IPv6:") + text + "]";
    }
  }
  return "";
}

std::string domainof(const std::string &address) {
  size_t at = address.rfind('@');
  return at == std::string::npos ? "" : address.substr(at + 1);
}
