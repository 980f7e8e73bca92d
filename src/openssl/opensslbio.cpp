#include "opensslbio.h"

#include <cerrno>
#include <cstring>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include "transport.h"

namespace tlsmodule {

namespace {

// A recv or send that failed: one that would block, or that a signal cut
// short, is for the record layer to try again; any other error is the
// link's, kept where it is the first.
int socketerror(BIO *bio, Link *link, bool reading) {
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
    if (reading)
      BIO_set_retry_read(bio);
    else
      BIO_set_retry_write(bio);
  } else if (link->syserr == 0) {
    link->syserr = errno;
  }
  return 0;
}

int bioread(BIO *bio, char *buf, size_t len, size_t *done) {
  Link *link = static_cast<Link *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  // MSG_DONTWAIT: the caller's socket stays blocking, the waiting is ours.
  long r = recv(link->fd, buf, len, MSG_DONTWAIT);
  if (r > 0) {
    quickack(link->fd);
    *done = static_cast<size_t>(r);
    return 1;
  }
  if (r == 0) {
    BIO_set_flags(bio, BIO_FLAGS_IN_EOF);  // how the record layer tells EOF from an error
    return 0;
  }
  return socketerror(bio, link, true);
}

int biowrite(BIO *bio, const char *buf, size_t len, size_t *done) {
  Link *link = static_cast<Link *>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  *done = 0;
  // MSG_NOSIGNAL: a relay that hung up gives EPIPE, never a SIGPIPE.
  long r = send(link->fd, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (r >= 0) {
    *done = static_cast<size_t>(r);
    return 1;
  }
  return socketerror(bio, link, false);
}

long bioctrl(BIO *bio, int cmd, long, void *) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0;
    case BIO_C_GET_FD:
      return static_cast<Link *>(BIO_get_data(bio))->fd;
    default:
      return 0;
  }
}

// One method for the process: BIO type indexes are a small finite pool.
const BIO_METHOD *biomethod() {
  static BIO_METHOD *method = [] {
    BIO_METHOD *m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "send socket");
    if (m != nullptr) {
      BIO_meth_set_read_ex(m, bioread);
      BIO_meth_set_write_ex(m, biowrite);
      BIO_meth_set_ctrl(m, bioctrl);
    }
    return m;
  }();
  return method;
}

}  // namespace

BIO *socketbio(Link *link) {
  const BIO_METHOD *method = biomethod();
  BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
  if (bio != nullptr) {
    BIO_set_data(bio, link);
    BIO_set_init(bio, 1);
  }
  return bio;
}

std::string reason() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0)
    return "unknown error";
  if (ERR_SYSTEM_ERROR(e))
    return strerror(ERR_GET_REASON(e));  // else "error:80000002:system library::..."
  if (const char *text = ERR_reason_error_string(e))
    return text;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

bool iseof(unsigned long error) {
  return ERR_GET_LIB(error) == ERR_LIB_SSL && ERR_GET_REASON(error) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
}

}  // namespace tlsmodule
