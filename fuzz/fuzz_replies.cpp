// Relay replies: the bytes of the fuzz input read as replies by get_server,
// against a model of whole replies; then the whole run against a relay
// whose every byte is the input. Runs in a private network namespace (see
// run.sh), where it listens on 127.0.0.1:25 itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <cstring>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "clientlib.h"
#include "fuzzutil.h"
#include "send.h"

static int listener = -1;
static std::string dir, message, config;

namespace {

// One reply line from in at pos: false when the stream ends before its LF.
bool modelline(const std::string &in, size_t *pos, std::string *text) {
  size_t lf = in.find('\n', *pos);
  if (lf == std::string::npos)
    return false;
  std::string line = in.substr(*pos, lf - *pos);
  *pos = lf + 1;
  if (line.size() > static_cast<size_t>(kReplyLineMax))
    line.resize(kReplyLineMax);
  size_t end = line.find_first_of(std::string("\r\0", 2));  // the text ends at a CR or a NUL
  if (end != std::string::npos)
    line.resize(end);
  *text = line;
  return true;
}

bool continues(const std::string &text) { return text.size() > 3 && text[3] == '-'; }

// One whole reply joined and cut to size - 1, with its lines.
bool modelreply(const std::string &in, size_t *pos, int size, std::string *joined, std::vector<std::string> *lines) {
  std::string text;
  if (!modelline(in, pos, &text))
    return false;
  *joined = text;
  lines->assign(1, text);
  while (continues(text)) {
    if (!modelline(in, pos, &text))
      return false;
    lines->push_back(text);
    if (text.size() > 4)
      *joined += " " + text.substr(4);
  }
  if (joined->size() > static_cast<size_t>(size - 1))
    joined->resize(static_cast<size_t>(size - 1));
  return true;
}

// Reads the input as replies through a socket pair and checks each one.
void checkreplies(const std::string &in, int size) {
  int fds[2];
  FUZZ_CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0);
  int bufsize = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufsize, sizeof bufsize);
  FUZZ_CHECK(write(fds[1], in.data(), in.size()) == static_cast<ssize_t>(in.size()));
  shutdown(fds[1], SHUT_WR);
  auto link = std::make_unique<Link>();
  link->sock.reset(fds[0]);
  size_t pos = 0;
  for (;;) {
    std::string joined;
    std::vector<std::string> expected;
    bool whole = modelreply(in, &pos, size, &joined, &expected);
    Reply reply;
    int r = get_server(*link, &reply, size);
    if (!whole) {
      FUZZ_CHECK(r == -1);
      FUZZ_CHECK(link->lost() == SockStream::kClosed);
      break;
    }
    FUZZ_CHECK(r == 0);
    FUZZ_CHECK(joined == reply.text);
    FUZZ_CHECK(reply.lines == expected);
    if (joined.compare(0, 3, "421") == 0) {
      FUZZ_CHECK(link->lost() == SockStream::kClosing);  // the relay closes the session: no more are read
      break;
    }
  }
  link->sock.reset(-1);
  close(fds[0]);
  close(fds[1]);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  dir = scratchdir();
  message = dir + ".msg";
  FILE *f = fopen(message.c_str(), "wb");
  fputs("Hi\n.end\n", f);
  fclose(f);
  config = dir + ".conf";
  f = fopen(config.c_str(), "wb");
  fputs("host 127.0.0.1\ntimeout 5\n", f);
  fclose(f);
  chmod(config.c_str(), 0600);
  setenv("TZ", "UTC", 1);
  setenv("BAGS", dir.c_str(), 1);
  setenv("MAILSERVER", "127.0.0.1", 1);
  listener = socket(AF_INET, SOCK_STREAM, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(25);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  FUZZ_CHECK(bind(listener, reinterpret_cast<sockaddr *>(&sin), sizeof sin) == 0);
  FUZZ_CHECK(listen(listener, 4) == 0);
  // The transcript is not what is being tested.
  int devnull = open("/dev/null", O_WRONLY);
  dup2(devnull, 1);
  close(devnull);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size <= 65536) {  // all of it fits in the socket pair at once
    std::string in(reinterpret_cast<const char *>(data), size);
    checkreplies(in, 2048);
    checkreplies(in, 40);
  }

  // The whole run, once as without a configuration file and once with one,
  // where the EHLO reply's capabilities steer it (PIPELINING above all).
  std::string withconfig = "-C" + config;
  for (bool configured : {false, true}) {
    std::thread relay([&] {
      int c = accept(listener, nullptr, nullptr);
      FUZZ_CHECK(c >= 0);
      size_t off = 0;
      while (off < size) {
        ssize_t n = send(c, data + off, size - off, MSG_NOSIGNAL);
        if (n <= 0)
          break;
        off += static_cast<size_t>(n);
      }
      shutdown(c, SHUT_WR);
      char buf[4096];
      while (recv(c, buf, sizeof buf, 0) > 0) {
      }
      close(c);
    });
    FUZZ_CHECK(freopen(message.c_str(), "rb", stdin) != nullptr);
    char arg0[] = "send", arg1[] = "-f", arg2[] = "joe", arg3[] = "bob", arg4[] = "eve", arg5[] = "carol";
    char *argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, configured ? withconfig.data() : nullptr, nullptr};
    int status = send_main(configured ? 7 : 6, argv);
    relay.join();
    FUZZ_CHECK(status == 0 || status == 1);
    FUZZ_CHECK(checkbags(dir) <= 1);
  }
  return 0;
}
