// The server file through getserverbyfile, against a model: the first line
// that is neither empty nor a comment names the relay, a CR right before
// its LF dropped, a NUL byte ending a line's text; a longer name than 255
// characters is refused.
#include <cstring>
#include <string>

#include "clientlib.h"
#include "fuzzutil.h"

static std::string path;

namespace {

// True with the name the file gives; false for none or one refused.
bool modelname(const std::string &text, std::string *name) {
  size_t pos = 0;
  while (pos < text.size()) {
    size_t lf = text.find('\n', pos);
    bool ended = lf != std::string::npos;
    std::string line = text.substr(pos, ended ? lf - pos : std::string::npos);
    pos = ended ? lf + 1 : text.size();
    if (ended && !line.empty() && line.back() == '\r')
      line.pop_back();
    // A NUL byte ends the line's text; the line's length still counts.
    std::string text = line.substr(0, line.find('\0'));
    if (text.empty() || text[0] == '#')
      continue;
    if (line.size() > 255)
      return false;
    *name = text;
    return true;
  }
  return false;
}

}  // namespace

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
    FUZZ_CHECK(name[0] != '\0');
    FUZZ_CHECK(strchr(name, '\n') == nullptr);
    FUZZ_CHECK(name[0] != '#');
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  std::string expected;
  if (modelname(text, &expected)) {
    FUZZ_CHECK(name != nullptr && expected == name);
  } else {
    FUZZ_CHECK(name == nullptr);
  }
  return 0;
}
