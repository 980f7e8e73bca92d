// The TLS module's socket under OpenSSL, and OpenSSL's errors in words.
#pragma once

#include <openssl/bio.h>
#include <string>

namespace tlsmodule {

// The first system error of an operation on the socket: OpenSSL's own
// calls (an alert after a failure) may change errno before it is asked.
struct Link {
  int fd = -1;
  int syserr = 0;
};

// A BIO on link's socket, which stays blocking: the waiting is the
// caller's. Null when OpenSSL has none to give.
BIO *socketbio(Link *link);

// OpenSSL's reason for the oldest error in the thread's queue, which then
// is emptied; "unknown error" when there is none.
std::string reason();

// Whether error is the end of the stream in the middle of the TLS records.
bool iseof(unsigned long error);

}  // namespace tlsmodule
