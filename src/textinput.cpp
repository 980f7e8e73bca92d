#include "textinput.h"

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// What the SIGBUS handler must see is global, since a handler gets nothing
// else: the one mapping in use, and whether the file shrank beneath it.
char *gmapbegin = nullptr, *gmapend = nullptr;
uintptr_t gpagemask = 0;
volatile sig_atomic_t gshrank = 0;
struct sigaction gprevious;

// A page past the end of a file that shrank: zeros are mapped there, so
// the access can finish, and the reader learns of it at its next block.
void onbus(int sig, siginfo_t *info, void *context) {
  char *at = static_cast<char *>(info->si_addr);
  if (info->si_code > 0 && at >= gmapbegin && at < gmapend) {  // a fault, not a kill
    char *page = reinterpret_cast<char *>(reinterpret_cast<uintptr_t>(at) & ~gpagemask);
    if (mmap(page, static_cast<size_t>(gmapend - page), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) !=
        MAP_FAILED) {
      gshrank = 1;
      return;
    }
  }
  // Not ours: as if this handler had never been.
  if ((gprevious.sa_flags & SA_SIGINFO) != 0 && gprevious.sa_sigaction != nullptr) {
    gprevious.sa_sigaction(sig, info, context);
    return;
  }
  if (gprevious.sa_handler != SIG_DFL && gprevious.sa_handler != SIG_IGN) {
    gprevious.sa_handler(sig);
    return;
  }
  signal(sig, SIG_DFL);  // a fault recurs on return and ends the process
  raise(sig);
}

}  // namespace

TextLines::~TextLines() { unmap(); }

void TextLines::map() {
  triedmap_ = true;
  int fd = fileno(in_);
  struct stat st;
  off_t at = ftello(in_);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || at < 0 || lseek(fd, 0, SEEK_CUR) != at)
    return;  // not a file, or the stream has read ahead
  fileend_ = static_cast<long long>(st.st_size);
  readto_ = static_cast<long long>(at);
  if (gmapbegin != nullptr || st.st_size - at < kMapMin)
    return;  // small, or the one mapping is taken
  long page = sysconf(_SC_PAGESIZE);
  if (page <= 0)
    return;
  off_t start = at & ~static_cast<off_t>(page - 1);
  size_t len = static_cast<size_t>(st.st_size - start);
  void *m = mmap(nullptr, len, PROT_READ, MAP_PRIVATE, fd, start);
  if (m == MAP_FAILED)
    return;
  posix_madvise(m, len, POSIX_MADV_SEQUENTIAL);
  gmapbegin = static_cast<char *>(m);
  gmapend = gmapbegin + len;
  gpagemask = static_cast<uintptr_t>(page - 1);
  gshrank = 0;
  struct sigaction act = {};
  act.sa_sigaction = onbus;
  act.sa_flags = SA_SIGINFO;
  sigemptyset(&act.sa_mask);
  if (sigaction(SIGBUS, &act, &gprevious) != 0) {
    munmap(m, len);
    gmapbegin = gmapend = nullptr;
    return;
  }
  map_ = gmapbegin;
  maplen_ = len;
  mappos_ = static_cast<size_t>(at - start);
}

bool TextLines::unmap() {
  if (map_ == nullptr)
    return true;
  bool whole = gshrank == 0;
  sigaction(SIGBUS, &gprevious, nullptr);
  munmap(map_, maplen_);
  map_ = gmapbegin = gmapend = nullptr;
  return whole;
}

// Ended short of the size it had: cut short while being read, or merely
// a file whose size says nothing (as some in /sys)?
bool TextLines::shrank() const {
  struct stat st;
  return fstat(fileno(in_), &st) == 0 && st.st_size < fileend_;
}

bool TextLines::fill() {
  if (done_)
    return false;
  pos_ = len_ = 0;
  data_ = block_;
  nextnul_ = nextcr_ = kUnknown;
  if (!triedmap_)
    map();
  if (map_ != nullptr) {
    if (gshrank != 0 || mappos_ == maplen_) {
      // The mapping is done with; the file may have grown since. A cut
      // inside the last page faults nowhere: its rest reads as zeros.
      bool whole = unmap() && !shrank();
      if (!whole || fseeko(in_, static_cast<off_t>(fileend_), SEEK_SET) != 0) {
        done_ = true;
        error_ = whole ? errno : EIO;
        return false;
      }
      readto_ = fileend_;  // where the mapping ended
    } else {
      size_t done = (mappos_ & ~static_cast<size_t>(gpagemask));
      if (done - released_ >= kReleaseStep) {
        madvise(map_ + released_, done - released_, MADV_DONTNEED);
        released_ = done;
      }
      data_ = map_ + mappos_;
      len_ = maplen_ - mappos_ < kBlockSize ? maplen_ - mappos_ : kBlockSize;
      mappos_ += len_;
      return true;
    }
  }
  len_ = fread(block_, 1, sizeof block_, in_);
  readto_ += static_cast<long long>(len_);
  if (len_ > 0)
    return true;
  done_ = true;
  if (ferror(in_))
    error_ = errno != 0 ? errno : EIO;
  else if (readto_ < fileend_ && shrank())
    error_ = EIO;
  return false;
}

size_t TextLines::find(size_t *cached, char c) {
  const void *at = memchr(data_ + pos_, c, len_ - pos_);
  *cached = at != nullptr ? static_cast<size_t>(static_cast<const char *>(at) - data_) : len_;
  return *cached;
}

long TextLines::view(size_t max, const char **piece, bool *first, bool *last) {
  static const char kCR = '\r';
  plain_ = false;
  if (skipping_) {
    skipping_ = false;
    while (available()) {
      const char *end = static_cast<const char *>(memchr(data_ + pos_, '\n', len_ - pos_));
      if (end != nullptr) {
        pos_ = static_cast<size_t>(end - data_) + 1;
        break;
      }
      pos_ = len_;
    }
  }
  *first = !midline_;
  *last = false;
  if (pendingcr_) {
    // A CR ended the last block: part of the line end if a LF follows.
    pendingcr_ = false;
    if (available() && data_[pos_] == '\n') {
      ++pos_;
      midline_ = false;
      *last = true;
      *piece = data_ + pos_;
      return 0;
    }
    *piece = &kCR;
    return 1;
  }
  if (!available()) {
    if (!midline_)
      return -1;
    midline_ = false;  // the input ended inside the line
    *last = true;
    *piece = data_ + pos_;
    return 0;
  }
  midline_ = true;
  const char *p = data_ + pos_;
  size_t room = len_ - pos_;
  if (room > max)
    room = max;
  const char *lf = static_cast<const char *>(memchr(p, '\n', room));
  size_t seg = lf != nullptr ? static_cast<size_t>(lf - p) : room;
  *piece = p;
  // NUL and CR bytes are rare: where each next one stands is kept, so a
  // line is scanned for its LF alone.
  size_t start = pos_;
  size_t nul = upto(&nextnul_, '\0');
  if (nul < pos_ + seg) {
    seg = nul - pos_;
    pos_ += seg;
    skipping_ = true;
    midline_ = false;
    *last = true;
    return static_cast<long>(seg);
  }
  size_t cr = upto(&nextcr_, '\r');
  pos_ += seg;
  if (lf != nullptr) {
    ++pos_;
    midline_ = false;
    *last = true;
    if (seg > 0 && p[seg - 1] == '\r')
      --seg;  // part of the line end
  } else if (seg > 0 && p[seg - 1] == '\r') {
    if (pos_ < len_) {
      if (data_[pos_] == '\n') {  // CR LF inside the block
        ++pos_;
        midline_ = false;
        *last = true;
      } else {
        return static_cast<long>(seg);
      }
    } else {
      pendingcr_ = true;  // decided once the next block is in
    }
    --seg;
  }
  plain_ = cr >= start + seg;  // the CR of a line end is not in the piece
  return static_cast<long>(seg);
}
