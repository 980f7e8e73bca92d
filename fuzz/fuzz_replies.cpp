// Relay replies: the whole run against a relay whose every byte is the
// fuzz input. Runs in a private network namespace (see run.sh), where it
// listens on 127.0.0.1:25 itself.
#include <arpa/inet.h>
#include <fcntl.h>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>

#include "fuzzutil.h"
#include "send.h"

static int listener = -1;
static std::string dir, message;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  dir = scratchdir();
  message = dir + ".msg";
  FILE *f = fopen(message.c_str(), "wb");
  fputs("Hi\n.end\n", f);
  fclose(f);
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
  char *argv[] = {arg0, arg1, arg2, arg3, arg4, arg5, nullptr};
  int status = send_main(6, argv);
  relay.join();
  FUZZ_CHECK(status == 0 || status == 1);
  FUZZ_CHECK(checkbags(dir) <= 1);
  return 0;
}
