// The server file through getserverbyfile.
#include <cstring>
#include <string>

#include "clientlib.h"
#include "fuzzutil.h"

static std::string path;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  unsetenv("MAILSERVER");
  path = scratchdir() + "/server";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  fwrite(data, 1, size, f);
  fclose(f);
  const char *name = getserverbyfile(path.c_str());
  if (name != nullptr) {
    FUZZ_CHECK(strlen(name) <= 255);
    FUZZ_CHECK(strchr(name, '\n') == nullptr);
    FUZZ_CHECK(name[0] != '#');
  } else {
    // No name: every 255-piece of the file is empty or a comment.
    std::string text(reinterpret_cast<const char *>(data), size);
    FUZZ_CHECK(text.empty() || text[0] == '\n' || text[0] == '#');
  }
  return 0;
}
