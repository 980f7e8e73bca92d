// Connecting to the relay: resolving its name and trying each address.
#pragma once

#include <cstdio>
#include <string>

// A connection's socket, -1 after the reason was printed; unknownhost says
// the name has no address.
struct Connected {
  int fd = -1;
  bool unknownhost = false;
};

// A connected socket to host on the smtp/tcp service port, each address
// tried in turn, each after the first said on log.
Connected get_tcp_socket(const char *host, FILE *log);

// A connected socket to host (a name, or an IPv4 or IPv6 literal) on port,
// with getaddrinfo: the addresses are tried in an order that alternates
// their families, each started 250 ms after the one before unless that one
// failed sooner, and the first to connect is kept (RFC 8305). timeout_ms
// bounds the whole attempt (-1: none).
Connected connectrelay(const char *host, int port, int timeout_ms, FILE *log);

// From now on connectrelay's lines that say why an address or the name
// failed are added to *lines instead of going to standard error (nullptr:
// standard error again), for a caller that tells them only if it fails.
void holdconnectionlines(std::string *lines);
