// Files with unique names in the bag directory: the notices' batch files.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr char kPathSeparator = '/';

// Stores data as a new .BAG file that appears only when complete: written
// under a .TMP name, flushed to disk, then linked to a .BAG name that no
// file has. 0; -1 when no file could be created, -2 when writing failed
// (nothing is left behind then), with errno set.
int storebag(const char *dir, const char *data, size_t len);

// The directory text as it stands in a bag file's path (one trailing
// separator dropped).
size_t trimmeddirlength(const char *dir);

int lower(int c);
