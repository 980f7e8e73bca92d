// The notice: random recipient tables and copies through the composer and
// the bag file; the batch count must equal the bytes that follow.
#include <cstring>
#include <memory>
#include <string>

#include "fuzzutil.h"
#include "message.h"
#include "notice.h"
#include "run.h"
#include "setup.h"

static std::string dir;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  dir = scratchdir();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // Layout: one byte of recipient count, then for each recipient a flag
  // byte, a length byte and that many bytes of address, then a length byte
  // and the reason; the rest is the message text.
  size_t pos = 0;
  auto byte = [&]() -> unsigned { return pos < size ? data[pos++] : 0; };
  auto text = [&](char *dest) {
    size_t len = byte();
    if (len > 255)
      len = 255;
    size_t take = 0;
    while (take < len && pos < size) {
      char c = static_cast<char>(data[pos++]);
      // Texts never hold these: start-up refuses them, replies are cut there.
      if (c != '\0' && c != '\r' && c != '\n')
        dest[take++] = c;
    }
    dest[take] = '\0';
  };
  auto run = std::make_unique<Run>();
  run->whoto.resize(byte() % (kMaxRecipients + 1));
  for (size_t i = 0; i < run->whoto.size(); ++i) {
    run->whoto[i].accepted = byte() & 1;
    char buf[kTextSize];
    text(buf);
    run->whoto[i].address = buf;
    text(buf);
    run->whoto[i].reason = buf;
  }
  text(run->whofrom);
  text(run->host_name);
  strcpy(run->bagdir, dir.c_str());

  std::string rest(reinterpret_cast<const char *>(data) + pos, size - pos);
  FILE *f = rest.empty() ? fopen("/dev/null", "rb") : fmemopen(rest.data(), rest.size(), "rb");
  FUZZ_CHECK(sendtext(f, nullptr, (size & 1) ? "\n" : "\r\n", run->copy).end == TextRead::kWhole);
  fclose(f);
  FUZZ_CHECK(run->copy.copylen <= kCopySize - 1);

  FUZZ_CHECK(storenotice(noticeof(*run), run->bagdir) == 0);
  FUZZ_CHECK(checkbags(dir) == 1);
  return 0;
}
