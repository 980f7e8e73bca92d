// Reads a header block on standard input and prints the recipients that
// its To, Cc and Bcc fields name, one a line; or the error, exiting 1.
// For comparing the parser with others (addrlist_compare.py).
#include <cstdio>
#include <string>
#include <vector>

#include "addrlist.h"

int main() {
  std::string block;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, stdin)) > 0)
    block.append(buf, n);
  std::vector<std::string> addresses;
  std::string error;
  if (recipientfields(block, &addresses, &error) != 0) {
    fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const std::string &a : addresses)
    printf("%s\n", a.c_str());
  return 0;
}
