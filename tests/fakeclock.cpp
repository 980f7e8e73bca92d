// A clock the tests control: FAKE_TIME fixes what time() returns; FAKE_CLOCK
// is where clock() starts, counting up by one at each call so that a retry
// loop sees it move; a new FAKE_CLOCK text starts it again. Unset, both give the real values. Loaded with LD_PRELOAD
// by the end-to-end tests and linked into the unit tests.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {
long counter;
char started[64];  // the FAKE_CLOCK text the count started from
}  // namespace

// Without FAKE_TIME, the time in /etc/fakeclock-time, read once: for a run
// whose environment is made afresh (root's run of a user's queue), where
// the namespace preloads the library through /etc/ld.so.preload.
static const char *filetime() {
  static char text[32] = "";
  static bool read = false;
  if (!read) {
    read = true;
    if (FILE *f = fopen("/etc/fakeclock-time", "re")) {
      if (fgets(text, sizeof text, f) == nullptr)
        text[0] = '\0';
      fclose(f);
    }
  }
  return text[0] != '\0' ? text : nullptr;
}

extern "C" time_t time(time_t *out) {
  time_t now;
  const char *fixed = getenv("FAKE_TIME");
  if (fixed == nullptr)
    fixed = filetime();
  if (fixed != nullptr) {
    now = static_cast<time_t>(strtoll(fixed, nullptr, 10));
  } else {
    timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out != nullptr)
    *out = now;
  return now;
}

extern "C" clock_t clock() {
  const char *start = getenv("FAKE_CLOCK");
  if (start == nullptr) {
    started[0] = '\0';
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<clock_t>(ts.tv_sec * CLOCKS_PER_SEC + ts.tv_nsec / (1000000000 / CLOCKS_PER_SEC));
  }
  // A new FAKE_CLOCK text starts the count again.
  if (strncmp(started, start, sizeof started - 1) != 0) {
    strncpy(started, start, sizeof started - 1);
    counter = strtol(start, nullptr, 10);
  }
  return static_cast<clock_t>(counter++);
}
