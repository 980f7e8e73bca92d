// Secrets in memory: wiped when they go, and a process that no one else
// may read.
#pragma once

#include <string>
#include <utility>

// A text that is wiped (explicit_bzero) when it goes.
class Secret {
 public:
  Secret() = default;
  explicit Secret(std::string text) : text_(std::move(text)) {}
  Secret(const Secret &) = delete;
  Secret &operator=(const Secret &) = delete;
  Secret(Secret &&other) noexcept;
  Secret &operator=(Secret &&other) noexcept;
  ~Secret();
  const std::string &text() const { return text_; }
  std::string &text() { return text_; }
  void wipe();

 private:
  std::string text_;
};

// Makes the process undumpable (PR_SET_DUMPABLE 0): no core file, and no
// other process of the same user may trace it or read its memory. Called
// before any secret is read: a configuration file, passwordeval, the prompt.
void guardsecrets();
