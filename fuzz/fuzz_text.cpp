// The message text: dot-stuffing, the CR LF rule (a lone CR is a line end
// on the wire) and the copy bound.
// What goes on the wire, undone, must give back the input's lines, and the
// copy must follow its bound and never pass its buffer.
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

#include "fuzzutil.h"
#include "message.h"
#include "sockstream.h"

namespace {

// The lines of the input as a text-mode reader sees them.
std::vector<std::string> model(const std::string &in) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < in.size()) {
    size_t lf = in.find('\n', pos);
    std::string line = in.substr(pos, lf == std::string::npos ? std::string::npos : lf - pos);
    if (lf != std::string::npos && !line.empty() && line.back() == '\r')
      line.pop_back();
    size_t nul = line.find('\0');
    if (nul != std::string::npos)
      line.resize(nul);
    lines.push_back(line);
    if (lf == std::string::npos)
      break;
    pos = lf + 1;
  }
  return lines;
}

std::string modelcopy(const std::vector<std::string> &lines, const std::string &eol) {
  std::string copy;
  for (const std::string &line : lines) {
    if (copy.size() > static_cast<size_t>(kCopyBound - 1))
      break;
    size_t room = kCopySize - 1 - copy.size() - eol.size();
    copy += line.substr(0, room) + eol;
  }
  return copy;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines = model(input);

  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  std::string wire;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = read(fds[1], buf, sizeof buf)) > 0)
      wire.append(buf, static_cast<size_t>(n));
  });
  FILE *f = fmemopen(size ? const_cast<char *>(input.data()) : nullptr, size ? size : 1, "rb");
  if (size == 0)
    f = fopen("/dev/null", "rb");
  auto sock = std::make_unique<SockStream>(fds[0]);
  auto copy = std::make_unique<MessageCopy>();
  sockhold(*sock);  // as the dialogue sends it: into the held output
  FUZZ_CHECK(sendtext(f, sock.get(), "\r\n", *copy).end == TextRead::kWhole);
  FUZZ_CHECK(sockflush(*sock) == 0);
  fclose(f);
  shutdown(fds[0], SHUT_WR);
  reader.join();
  close(fds[0]);
  close(fds[1]);

  // Undo the transmission: CR LF line ends, one dot added before a dot.
  std::vector<std::string> undone;
  size_t pos = 0;
  while (pos < wire.size()) {
    size_t end = wire.find("\r\n", pos);
    FUZZ_CHECK(end != std::string::npos);
    std::string line = wire.substr(pos, end - pos);
    if (!line.empty() && line[0] == '.') {
      FUZZ_CHECK(line.size() >= 2 && line[1] == '.');
      line.erase(0, 1);
    }
    undone.push_back(line);
    pos = end + 2;
  }
  // A CR alone in a line goes out as a line end of its own: no bare CR
  // ever reaches the wire.
  for (size_t cr = wire.find('\r'); cr != std::string::npos; cr = wire.find('\r', cr + 1))
    FUZZ_CHECK(cr + 1 < wire.size() && wire[cr + 1] == '\n');
  std::string a, b;
  for (auto &l : undone)
    a += l + "\r\n";
  for (auto &l : lines) {
    for (char c : l)
      b += c == '\r' ? std::string("\r\n") : std::string(1, c);
    b += "\r\n";
  }
  FUZZ_CHECK(a == b);

  FUZZ_CHECK(copy->copylen <= kCopySize - 1);
  FUZZ_CHECK(std::string(copy->bouncemsg, static_cast<size_t>(copy->copylen)) == modelcopy(lines, "\r\n"));

  // As BDAT sends it, whole or in chunks (small ones here, so that the
  // input's lines cross their edges): the lines of b with no dot doubled,
  // each chunk handed over once it reaches the size, and the count exact.
  f = size ? fmemopen(const_cast<char *>(input.data()), size, "rb") : fopen("/dev/null", "rb");
  FUZZ_CHECK(wiresize(f, WireCount{true, nullptr}) == static_cast<long long>(b.size()));
  fclose(f);
  size_t most = 1 + (size > 0 ? data[0] % 64 : 0);
  Chunk chunk(most);
  std::string joined;
  std::function<bool()> full = [&] {
    FUZZ_CHECK(chunk.size() >= most);
    joined.append(chunk.data(), chunk.size());
    chunk.clear();
    return true;
  };
  f = size ? fmemopen(const_cast<char *>(input.data()), size, "rb") : fopen("/dev/null", "rb");
  *copy = MessageCopy();
  FUZZ_CHECK(chunktext(f, &chunk, most, full, *copy).end == TextRead::kWhole);
  fclose(f);
  FUZZ_CHECK(chunk.size() < most);
  FUZZ_CHECK(joined + std::string(chunk.data(), chunk.size()) == b);
  // Framed for the wire: the command before it, QUIT after it, in place.
  size_t n;
  const char *framed = chunk.framed("BDAT 18446744073709551615 LAST\r\n", "QUIT\r\n", &n);
  FUZZ_CHECK(std::string(framed, n) ==
             "BDAT 18446744073709551615 LAST\r\n" + std::string(chunk.data(), chunk.size()) + "QUIT\r\n");

  // The copy-only reading takes the same lines with LF.
  f = size ? fmemopen(const_cast<char *>(input.data()), size, "rb") : fopen("/dev/null", "rb");
  *copy = MessageCopy();
  FUZZ_CHECK(sendtext(f, nullptr, "\n", *copy).end == TextRead::kWhole);
  fclose(f);
  FUZZ_CHECK(std::string(copy->bouncemsg, static_cast<size_t>(copy->copylen)) == modelcopy(lines, "\n"));
  return 0;
}
