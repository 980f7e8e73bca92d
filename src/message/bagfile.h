// The bag directory and its batch files: made with unique names, and read back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <dirent.h>
#include <vector>

class UniqueFd;

inline constexpr char kPathSeparator = '/';
inline constexpr char kBagExt[] = ".BAG";
// The most of the directory's text that fits a bag's path.
inline constexpr int kBagDirMax = 242;

// Stores data as a new .BAG file that appears only when complete: written
// under a .TMP name, flushed to disk, then given a .BAG name that no file
// has, and its directory flushed (placefile). 0; -1 when no file could be
// created, -2 when writing failed (nothing is left behind then), with
// errno set.
// With stored, its path goes there.
int storebag(const char *dir, const char *data, size_t len, std::string *stored = nullptr);
// The same, the bag locked as sendbags locks one it delivers (flock) from
// before its .BAG name appears: no other run takes it while *lock is open.
int storelockedbag(const char *dir, const char *data, size_t len, std::string *stored, UniqueFd *lock);

// Renames path's .BAG to .BAD (a bag the relay refused for good), never
// replacing a file of that name; the new path in *bad. 0, or -1 with errno.
int renametobad(const std::string &path, std::string *bad);

// The directory text as it stands in a bag file's path (one trailing
// separator dropped).
size_t trimmeddirlength(const char *dir);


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

// The bag names of an open directory, oldest first; 0, or -1 with errno
// when reading it failed.
int bagnames(DIR *dir, std::vector<std::string> *names);

// Takes the bag at path for this run (sendbags): 1 when it is ours, locked, with its first
// kBagHeadMax bytes at most in *head and its size in *size (the text is
// read later, in blocks); 0 when another run has it or it is gone (nothing
// to say); -1 when it must not be sent, *why saying why.
int claimbag(const std::string &path, UniqueFd *fd, std::string *head, unsigned long long *size, std::string *why);
