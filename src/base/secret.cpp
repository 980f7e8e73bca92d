#include "secret.h"

#include <cstring>
#include <sys/prctl.h>

Secret::Secret(Secret &&other) noexcept : text_(std::move(other.text_)) { other.wipe(); }

Secret &Secret::operator=(Secret &&other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    other.wipe();
  }
  return *this;
}

Secret::~Secret() { wipe(); }

void guardsecrets() { prctl(PR_SET_DUMPABLE, 0, 0, 0, 0); }

void Secret::wipe() {
  // The whole buffer: a moved or shortened string leaves bytes past size().
  text_.resize(text_.capacity());
  explicit_bzero(text_.data(), text_.size());
  text_.clear();
}
