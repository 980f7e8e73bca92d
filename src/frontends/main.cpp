#include <cstring>

#include "send.h"
#include "sendmail.h"

// Run as sendmail (the package's /usr/sbin/sendmail), mailq or newaliases,
// it is that front end.
int main(int argc, char **argv) {
  const char *name = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  name = name != nullptr ? name + 1 : argc > 0 ? argv[0] : "";
  bool frontend = strcmp(name, "sendmail") == 0 || strcmp(name, "mailq") == 0 || strcmp(name, "newaliases") == 0;
  return frontend ? sendmail_main(argc, argv) : send_main(argc, argv);
}
