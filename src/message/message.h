// The message text: sent from standard input with dot-stuffing and CR LF
// line ends, and a bounded copy of it kept for the undeliverable-mail notice.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string_view>
#include <string>
#include <sys/types.h>

struct SockStream;

inline constexpr int kCopySize = 16000;   // the message copy
inline constexpr int kCopyBound = 12000;  // no line is copied past this

struct MessageCopy {
  char bouncemsg[kCopySize] = {};
  int copylen = 0;        // the copy's length
  bool copying = false;   // the current input line goes into the copy
};

// How a message's header block is completed on its way out (with a
// configuration file): the whole field lines to add, each "" for none.
struct HeaderRules {
  std::string from;   // added when the message has no From field
  bool replacefrom = false;  // ... and put in place of any it has
  std::string date;   // added when it has no Date field
  std::string msgid;  // added when it has no Message-ID field
  bool removebcc = true;
};
// The header (see header.h) is held whole up to kHeaderBlockMax bytes. A
// longer one is sent as it is, unless its Bcc fields are to be removed:
// then the message is not sent.

// How reading a text ended: true when it did not end whole.
struct TextRead {
  enum End {
    kWhole,          // at the end of the input
    kUnreadable,     // a read failed (error says why): the text is incomplete
    kHeaderTooLong,  // too long to remove its Bcc fields (said on standard
                     // error): nothing of the text was sent
    kStopped,        // the taker of the chunks stopped it
  };
  End end = kWhole;
  int error = 0;
  explicit operator bool() const { return end != kWhole; }
};

// Reads in to its end: sends each line when sock is given, and adds it to
// the copy followed by eol. With rules, the lines sent have the header
// block completed; the copy keeps the message as read, but for the Bcc
// fields that the rules remove (those go from the copy, without sock too,
// as they go from the text: the notice goes back to the sender).
TextRead sendtext(FILE *in, SockStream *sock, const char *eol, MessageCopy &copy,
                  const HeaderRules *rules = nullptr);

// A BDAT chunk as it is rendered, with room before it for the command and
// after it for one more, so that all go out in one write from here.
class Chunk {
 public:
  static constexpr size_t kRoom = 32;  // "BDAT n LAST" CR LF, or QUIT CR LF
  explicit Chunk(size_t capacity) : cap_(capacity) { grow(0); }
  const char *data() const { return mem_.get() + kRoom; }
  size_t size() const { return len_; }
  void clear() { len_ = 0; }
  void add(const char *text, size_t n) {
    __builtin_memcpy(room(n), text, n);
    len_ += n;
  }
  // Where n more bytes go, to be counted with added(n).
  char *room(size_t n) {
    if (cap_ - len_ < n)
      grow(n);
    return mem_.get() + kRoom + len_;
  }
  void added(size_t n) { len_ += n; }
  // The chunk with before (at most kRoom bytes) in front and after behind:
  // where the write starts, and its length in *n.
  const char *framed(std::string_view before, std::string_view after, size_t *n);

 private:
  void grow(size_t n);
  std::unique_ptr<char[]> mem_;
  size_t cap_, len_ = 0;
};

// The same text appended to *chunk, as BDAT sends it: without a leading
// dot doubled.
TextRead rendertext(FILE *in, Chunk *chunk, MessageCopy &copy, const HeaderRules *rules = nullptr);

// The same in chunks: each time *chunk holds most bytes or more, full is
// called to take them (and empty it), or to stop the text by returning
// false (then kStopped). What is left at the end stays in *chunk.
TextRead chunktext(FILE *in, Chunk *chunk, size_t most, const std::function<bool()> &full, MessageCopy &copy,
              const HeaderRules *rules = nullptr);

// How a text's bytes are counted: as sendtext sends them, without the
// header rules; or when chunked, exactly as rendertext renders them under
// rules.
struct WireCount {
  bool chunked = false;
  const HeaderRules *rules = nullptr;
};
// The bytes of the rest of standard input when it is a regular file,
// counted as wiresizeat counts (standard input is left where it stood); -1
// when it is not one or cannot be read so.
long long textsize(const WireCount &how = {});
// The bytes of the rest of in, read to its end; -1 when reading failed.
long long wiresize(FILE *in, const WireCount &how = {});
// The same for fd's text from offset at, read through a duplicate; fd's
// offset is set back to at, where a stream on it that has read nothing yet
// finds the text. With end >= 0, no byte from end on is read (a file its
// owner may grow is counted as far as it was checked), by pread alone.
long long wiresizeat(int fd, off_t at, const WireCount &how = {}, off_t end = -1);
