// Helpers for the fuzz targets.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <string>
#include <unistd.h>

#define FUZZ_CHECK(cond)                                           \
  do {                                                             \
    if (!(cond)) {                                                 \
      fprintf(stderr, "check failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
      abort();                                                     \
    }                                                              \
  } while (0)

inline std::string scratchdir() {
  char tmpl[] = "/tmp/sendfuzz.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  FUZZ_CHECK(dir != nullptr);
  return dir;
}

inline std::string readfile(const std::string &path) {
  std::string out;
  if (FILE *f = fopen(path.c_str(), "rb")) {
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
      out.append(buf, n);
    fclose(f);
  }
  return out;
}

// Checks every bag file in dir (its count is the bytes after the batch
// line), removes them and returns how many there were.
inline int checkbags(const std::string &dir) {
  int count = 0;
  DIR *d = opendir(dir.c_str());
  FUZZ_CHECK(d != nullptr);
  while (dirent *e = readdir(d)) {
    if (e->d_name[0] == '.')
      continue;
    std::string path = dir + "/" + e->d_name;
    std::string data = readfile(path);
    size_t lf = data.find('\n');
    FUZZ_CHECK(lf != std::string::npos);
    FUZZ_CHECK(data.compare(0, 9, "#! rmail ") == 0);
    unsigned long n = strtoul(data.c_str() + 9, nullptr, 10);
    FUZZ_CHECK(n == data.size() - lf - 1);
    unlink(path.c_str());
    ++count;
  }
  closedir(d);
  return count;
}
