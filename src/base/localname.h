// The names this host gives itself on the wire when the account has no
// domain: RFC 5321 4.1.1.1 wants a fully qualified one in EHLO.
#pragma once

#include <string>

// The host's canonical name when it has a dot, else the first line of
// mailname (/etc/mailname); "" when neither gives one (the caller then
// takes the address literal of its end of the connection).
std::string fullhostname(const char *mailname = "/etc/mailname");

// The address literal of the local end of socket fd: "[192.0.2.1]" or
// "[IPv6:2001:db8::1]"; "" when it has none.
std::string addressliteral(int fd);

// What follows the last @ of address; "" when it has none.
std::string domainof(const std::string &address);
