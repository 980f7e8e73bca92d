#include "address.h"

const char *addressfault(std::string_view address) {
  // A quoted local part: from a leading quote to the one that closes it,
  // which the '@' or the end follows.
  size_t quoted = 0;
  if (!address.empty() && address[0] == '"') {
    for (size_t i = 1; i < address.size(); ++i) {
      if (address[i] == '\\') {
        ++i;
      } else if (address[i] == '"') {
        if (i + 1 == address.size() || address[i + 1] == '@')
          quoted = i + 1;
        break;
      }
    }
  }
  for (size_t i = 0; i < address.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(address[i]);
    if (c == '<')
      return "contains '<'";
    if (c == '>')
      return "contains '>'";
    if ((c == ' ' || c == '\t') && i >= quoted)
      return "contains a blank outside a quoted local part";
    if (c < 0x20 || c == 0x7f)
      return "contains a control character";
  }
  return nullptr;
}
