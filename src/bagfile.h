// Files with unique names in the bag directory: the notices' batch files.
#pragma once

#include <cstddef>
#include <cstdio>

inline constexpr char kPathSeparator = '/';

// A new, empty file dir/NUMBER.ext, created exclusively: NUMBER from the
// clock, and the next number while a name is taken. Null when none could
// be made (errno says why).
FILE *uniquefileopen(const char *dir, const char *ext);
FILE *uniquefile(const char *dir);
FILE *uniquetemp(const char *dir);

// Stores data as a new .BAG file that appears only when complete: written
// under a .TMP name, flushed to disk, then linked to a .BAG name that no
// file has. 0; -1 when no file could be created, -2 when writing failed
// (nothing is left behind then), with errno set.
int storebag(const char *dir, const char *data, size_t len);

// The directory text as it stands in a bag file's path (one trailing
// separator dropped).
size_t trimmeddirlength(const char *dir);

void makepath(const char *path);
int strneql(const char *a, const char *b, int n);
int lower(int c);
