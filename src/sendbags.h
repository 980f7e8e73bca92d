// sendbags: delivers the undeliverable-mail notices that send leaves in a bag
// directory, through send's relay, one transaction per bag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// The first line of a bag, "#! rmail COUNT ADDRESS" and its LF.
struct BagHeader {
  size_t length = 0;  // of the line, its LF included: where the text starts
  unsigned long long count = 0;
  std::string address;
};

// Reads the first line of a bag of size bytes: 0 when it is well formed and
// COUNT is exactly the number of bytes after it; -1 with *why saying what is
// wrong (a phrase such as "its count is 300, and 242 bytes follow").
int parsebagheader(const char *data, size_t size, BagHeader *header, std::string *why);
// The same from the first headlen bytes of a bag of size bytes: the bag is
// never read whole. A well-formed first line fits in kBagHeadMax bytes.
inline constexpr size_t kBagHeadMax = 512;
int parsebagheader(const char *head, size_t headlen, unsigned long long size, BagHeader *header, std::string *why);

// Whether a directory entry is a bag: a name ending in ".BAG".
bool isbagname(const char *name);
// The hexadecimal number before ".BAG" of a bag (1 to 16 digits): true with *number
// set, false for a name without one.
bool bagnumber(const std::string &name, uint64_t *number);
// Oldest first: by the number's value (it grows with time), names without a
// number after all that have one, and by name among equals.
bool bagbefore(const std::string &a, const std::string &b);
void sortbags(std::vector<std::string> &names);

// The whole run of sendbags; the result is the exit status.
int sendbags_main(int argc, char **argv);
