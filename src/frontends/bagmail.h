// A bag as the engine sends it: its text read from the locked file, its
// envelope from the null sender, and whether the relay can take its size.
#pragma once

#include <string>

#include "bagfile.h"
#include "envelope.h"
#include "files.h"
#include "message.h"

struct Run;

// A bag's text as the engine reads it: the locked file's own stream from
// the text's start.
struct BagText {
  File file;
  // fd's text from offset on; false with errno set when it cannot be read.
  bool seek(int fd, unsigned long long offset);
};

// The bag's transaction as the engine takes it: MAIL FROM the null sender
// (RFC 5321 4.5.5: no notice is ever made about a notice), its address,
// and its text under send's rules.
struct BagMail {
  BagText bag;
  Envelope e;
  HeaderRules rules;
  TextSource text;
  long long sizes[2] = {-2, -2};  // its bytes on the wire, as DATA and as BDAT, once counted
  BagMail() = default;
  BagMail(const BagMail &) = delete;
  BagMail &operator=(const BagMail &) = delete;
  // The bag of header h, its text in fd (which holds its lock), made ready
  // for run's relay; false with errno set when the text cannot be read.
  bool load(Run &run, const BagHeader &h, int fd);
};

// The most a bag's text may be: the relay's SIZE, or without one a bound of
// our own, so that a bag of any size cannot hold up the run.
inline constexpr unsigned long long kBagTextMax = 1ULL << 30;

// Why the relay would not take a text of count bytes, "" when it would.
std::string toolarge(const Run &run, unsigned long long count);
