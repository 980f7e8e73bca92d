// The unit tests' operator new, whose allocations a test can make fail in
// turn (see failnew in testutil.h): the OpenSSL module is linked into them.
#include <cstdlib>
#include <new>

#include "testutil.h"

namespace {

thread_local long countdown = -1;

}  // namespace

long failnew(long n) {
  long left = countdown;
  countdown = n;
  return left;
}

void *operator new(std::size_t size) {
  if (countdown >= 0 && countdown-- == 0)
    throw std::bad_alloc();
  if (void *p = std::malloc(size != 0 ? size : 1))
    return p;
  throw std::bad_alloc();
}

void *operator new[](std::size_t size) { return operator new(size); }
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }
