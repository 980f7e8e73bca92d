// The address-list parser: the input as a header block through
// recipientfields, and as one field's body through parseaddresslist.
// Every address is non-empty, holds no CR, LF or NUL, is no longer than
// the input, and parses again as itself alone; an error is one short line
// that leaves the list as it was.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "addrlist.h"
#include "fuzzutil.h"

namespace {

void check(const std::vector<std::string> &addresses, size_t from, size_t inputsize) {
  FUZZ_CHECK(addresses.size() - from <= inputsize);
  for (size_t i = from; i < addresses.size(); ++i) {
    const std::string &a = addresses[i];
    FUZZ_CHECK(!a.empty());
    FUZZ_CHECK(a.size() <= inputsize);
    FUZZ_CHECK(a.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
    std::vector<std::string> again;
    std::string error;
    FUZZ_CHECK(parseaddresslist(a, &again, &error) == 0);
    FUZZ_CHECK(again.size() == 1 && again[0] == a);
  }
}

void checkerror(const std::vector<std::string> &addresses, const std::string &error) {
  FUZZ_CHECK(addresses.size() == 1 && addresses[0] == "before");
  FUZZ_CHECK(!error.empty() && error.size() < 100);
  FUZZ_CHECK(error.find('\n') == std::string::npos);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string_view input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> addresses{"before"};
  std::string error;
  if (recipientfields(input, &addresses, &error) == 0)
    check(addresses, 1, size);
  else
    checkerror(addresses, error);

  addresses = {"before"};
  error.clear();
  if (parseaddresslist(input, &addresses, &error) == 0)
    check(addresses, 1, size);
  else
    checkerror(addresses, error);
  return 0;
}
