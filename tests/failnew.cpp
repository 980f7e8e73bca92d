// The unit tests' operator new, whose allocations a test can make fail in
// turn (see failnew in testutil.h): the OpenSSL module is linked into them.
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>

#include "testutil.h"

namespace {

thread_local long countdown = -1;
thread_local const char *watched = nullptr;
thread_local long freedwatched = 0;

void release(void *p) noexcept {
  // The whole block as malloc has it: what the program stored and left.
  if (watched != nullptr && p != nullptr && memmem(p, malloc_usable_size(p), watched, strlen(watched)) != nullptr)
    ++freedwatched;
  std::free(p);
}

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
long freedholding(const char *text) {
  long found = freedwatched;
  watched = text;
  freedwatched = 0;
  return found;
}

void operator delete(void *p) noexcept { release(p); }
void operator delete[](void *p) noexcept { release(p); }
void operator delete(void *p, std::size_t) noexcept { release(p); }
void operator delete[](void *p, std::size_t) noexcept { release(p); }
