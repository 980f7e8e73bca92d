#include <cstring>

#include "send.h"
#include "sendmail.h"

// Run as sendmail (the package's /usr/sbin/sendmail), it is that front end.
int main(int argc, char **argv) {
  const char *name = argc > 0 ? strrchr(argv[0], '/') : nullptr;
  name = name != nullptr ? name + 1 : argc > 0 ? argv[0] : "";
  return strcmp(name, "sendmail") == 0 ? sendmail_main(argc, argv) : send_main(argc, argv);
}
