#include "message.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <fcntl.h>
#include <memory>
#include <string>
#include <vector>
#include <sys/stat.h>
#include <unistd.h>

#include "sockstream.h"
#include "files.h"
#include "header.h"
#include "textinput.h"
#include "texts.h"

namespace {

void copybegin(MessageCopy &c) {
  c.copying = c.copylen <= kCopyBound - 1;
}

// Appends to the copy, keeping room for `reserve` more characters, so that
// a line end always fits and the buffer never overflows.
void copyadd(MessageCopy &c, const char *text, size_t len, size_t reserve) {
  if (!c.copying)
    return;
  size_t room = static_cast<size_t>(kCopySize - 1 - c.copylen) - reserve;
  if (len > room)
    len = room;
  memcpy(c.bouncemsg + c.copylen, text, len);
  c.copylen += static_cast<int>(len);
  c.bouncemsg[c.copylen] = '\0';
}

// Where the text goes as it is sent: CR LF line ends and a leading dot
// doubled. A CR alone is sent as a line end too: a relay that ends lines at
// a bare CR would otherwise take "CR . CR LF" in the text for the end of
// the message and what follows for commands. The bytes go to a socket
// (DATA), fill a chunk (BDAT), or are only counted (SIZE=).
struct TextSink {
  static TextSink tosocket(SockStream *sock) {
    TextSink sink;
    sink.sock = sock;
    return sink;
  }
  // full, when given, takes the chunk each time it reaches most bytes.
  static TextSink tochunk(Chunk *chunk, const std::function<bool()> *full = nullptr, size_t most = 0) {
    TextSink sink;
    sink.stuff = false;
    sink.chunk = chunk;
    sink.full = full;
    sink.most = most;
    return sink;
  }
  static TextSink counter(bool stuff) {
    TextSink sink;
    sink.stuff = stuff;
    return sink;
  }
  // Bytes go to sock or chunk; without either they are only counted.
  void put(const char *text, size_t len) {
    if (sock != nullptr) {
      sockwrite(*sock, text, len);
    } else if (chunk != nullptr) {
      chunk->add(text, len);
      if (full != nullptr && chunk->size() >= most)
        spill();
    } else {
      count += static_cast<long long>(len);
    }
  }
  // A buffer that has reached most bytes goes to full, which takes them
  // (emptying it) or stops the text.
  void spill() {
    if (!stopped && !(*full)())
      stopped = true;
    if (stopped)
      chunk->clear();
  }
  // Plain whole lines from lines (see wholelines), each with its dot and
  // line end, written straight into the held output: one copy of the text.
  size_t bulk(TextLines &lines) {
    if (chunk != nullptr)
      return lines.wholelines([this](const char *text, size_t len) {
        char *out = chunk->room(len + 2);
        __builtin_memcpy(out, text, len);
        out[len] = '\r';
        out[len + 1] = '\n';
        chunk->added(len + 2);
        if (full != nullptr && chunk->size() >= most)
          spill();
      });
    if (sock == nullptr)
      return lines.wholelines([this](const char *text, size_t len) {
        count += static_cast<long long>(len + 2 + (stuff && len > 0 && text[0] == '.'));
      });
    char *out = sockroom(*sock, 0);
    char *end = out != nullptr ? sock->held.get() + kHoldSize : nullptr;
    size_t taken = lines.wholelines([&](const char *text, size_t len) {
      bool dot = len > 0 && text[0] == '.';
      if (static_cast<size_t>(end - out) < len + 3) {
        if (out != nullptr)
          sock->heldlen = static_cast<size_t>(out - sock->held.get());
        out = sockroom(*sock, len + 3);
        if (out == nullptr) {  // too long to hold, or not holding
          if (dot)
            put(".", 1);
          put(text, len);
          put("\r\n", 2);
          end = nullptr;
          return;
        }
        end = sock->held.get() + kHoldSize;
      }
      *out = '.';
      out += dot;
      memcpy(out, text, len);
      out += len;
      out[0] = '\r';
      out[1] = '\n';
      out += 2;
    });
    if (out != nullptr)
      sock->heldlen = static_cast<size_t>(out - sock->held.get());
    return taken;
  }
  SockStream *sock = nullptr;
  bool stuff = true;  // a leading dot doubled (DATA), or not (BDAT)
  long long count = 0;
  bool linestart = true;
  Chunk *chunk = nullptr;  // into a chunk instead (BDAT), full taking it if set (see spill)
  const std::function<bool()> *full = nullptr;
  size_t most = 0;
  bool stopped = false;  // full said no: the rest of the text is not wanted
};

void sendpiece(TextSink &sink, const char *text, size_t len, bool first, bool last, bool plain = false) {
  if (first)
    sink.linestart = true;
  if (plain && len > 0) {  // no CR in it: the common case, one copy
    if (sink.stuff && sink.linestart && text[0] == '.')
      sink.put(".", 1);
    sink.put(text, len);
    sink.linestart = false;
    len = 0;
  }
  while (len > 0) {
    if (sink.stuff && sink.linestart && text[0] == '.')
      sink.put(".", 1);
    const char *cr = static_cast<const char *>(memchr(text, '\r', len));
    size_t seg = cr != nullptr ? static_cast<size_t>(cr - text) : len;
    sink.put(text, seg);
    if (cr == nullptr) {
      sink.linestart = false;
      break;
    }
    sink.put("\r\n", 2);
    sink.linestart = true;
    text = cr + 1;
    len -= seg + 1;
  }
  if (last) {
    sink.put("\r\n", 2);
    sink.linestart = true;
  }
}

void sendline(TextSink &sink, const std::string &text) { sendpiece(sink, text.data(), text.size(), true, true); }

// The header, held until its area ends, then sent completed: the added
// fields first (From, Date, Message-ID), then the message's own lines but
// for those removed.
class HeaderBlock {
 public:
  HeaderBlock(const HeaderRules &rules, TextSink &sink) : rules_(rules), sink_(sink) {}

  // Takes a piece while the area lasts; false once it is over (the piece
  // is then the caller's to send).
  bool admit(const char *text, size_t len, bool last, bool nul) {
    if (done_)
      return false;
    size_t n = header_.take(text, len, last, nul);
    if (header_.ended()) {
      complete();
      sendpiece(sink_, text + n, len - n, true, last);  // from the empty line on
    } else if (header_.toolong()) {
      giveup(text + n, len - n, last);
    }
    return true;
  }

  bool done() const { return done_; }
  // The block was too long to remove its Bcc fields: nothing was sent.
  bool stopped() const { return stopped_; }

  // At the end of the input: an area that never ended is all the message.
  void closeblock() {
    if (done_)
      return;
    header_.endinput();
    complete();
  }

 private:
  bool adds() const { return !rules_.from.empty() || !rules_.date.empty() || !rules_.msgid.empty(); }

  // Too long to hold: refused when its Bcc fields are to go, else sent
  // unchanged, what was held first; the rest streams.
  void giveup(const char *text, size_t len, bool last) {
    done_ = true;
    if (rules_.removebcc) {
      fprintf(stderr, text::kHeaderBlockTooLong, kHeaderBlockMax);
      stopped_ = true;
      return;
    }
    if (adds()) {
      fprintf(stderr, text::kSentAsItIs, formatted(text::kAsItIsLong, kHeaderBlockMax).c_str());
    }
    for (const Header::Line &l : header_.lines())
      if (l.kind != Header::kMboxFrom && l.kind != Header::kNothing)
        sendline(sink_, l.text);
    bool started = !header_.partial().empty();
    if (started)
      sendpiece(sink_, header_.partial().data(), header_.partial().size(), true, false);
    sendpiece(sink_, text, len, !started, last);
  }

  // Whether the area starts with a field, or is empty: a text that starts
  // otherwise has no header to complete, and fields put before it would
  // make its first lines pass for more of them.
  bool fielded() const {
    for (const Header::Line &l : header_.lines())
      if (l.kind != Header::kMboxFrom && l.kind != Header::kNothing)
        return l.kind == Header::kField;
    return true;
  }

  void complete() {
    done_ = true;
    bool completing = fielded();
    if (!completing && adds()) {
      fprintf(stderr, text::kSentAsItIs, text::kAsItIsNoField);
    }
    bool replacing = completing && rules_.replacefrom && !rules_.from.empty();
    if (completing && !rules_.from.empty() && (rules_.replacefrom || !header_.has("From")))
      sendline(sink_, rules_.from);
    if (completing && !rules_.date.empty() && !header_.has("Date"))
      sendline(sink_, rules_.date);
    if (completing && !rules_.msgid.empty() && !header_.has("Message-ID"))
      sendline(sink_, rules_.msgid);
    const std::vector<Header::Line> &lines = header_.lines();
    bool dropping = false, odd = false;
    for (size_t i = 0; i < lines.size(); ++i) {
      switch (lines[i].kind) {
        case Header::kMboxFrom:
        case Header::kNothing:
          continue;
        case Header::kField:
          // Bcc fields go wherever they stand, completed or not.
          dropping = (rules_.removebcc && (header_.named(i, "Bcc") || header_.named(i, "Resent-Bcc"))) ||
                     (replacing && header_.named(i, "From"));
          break;
        case Header::kOther:
          dropping = false;
          odd = true;
          break;
        case Header::kFold:
          break;
      }
      if (!dropping)
        sendline(sink_, lines[i].text);
    }
    if (odd && completing && adds())  // fields went before it
      fprintf(stderr, text::kHeaderLineNoField);
  }

  const HeaderRules &rules_;
  TextSink &sink_;
  Header header_;
  bool done_ = false;
  bool stopped_ = false;
};

// The header area on its way into the copy, read by a Header of its own as
// the text's is read: a Bcc or Resent-Bcc field that the text loses, its
// folded lines with it, is taken out of the copy again once its line has
// ended and been seen for what it is.
class CopyHeader {
 public:
  explicit CopyHeader(MessageCopy &copy) : copy_(copy), mark_(copy.copylen) {}

  // Copies a piece as copyadd would; false once the area is over (the
  // piece is then the caller's to copy).
  bool admit(const char *text, size_t len, bool last, bool nul, const char *eol, size_t eollen) {
    if (done_)
      return false;
    size_t line = header_.lines().size();
    header_.take(text, len, last, nul);
    size_t taken = header_.lines().size();
    // The lines that ended in the piece end at its CRs, in order, then at
    // its end; what follows the last of them is copied as it is.
    size_t at = 0;
    while (at < len) {
      const char *cr = line < taken ? static_cast<const char *>(memchr(text + at, '\r', len - at)) : nullptr;
      size_t seg = cr != nullptr ? static_cast<size_t>(cr - text) + 1 - at : len - at;
      copyadd(copy_, text + at, seg, eollen);
      at += seg;
      if (cr != nullptr)
        settle(line++);
    }
    if (last || nul)
      copyadd(copy_, eol, eollen, 0);
    if (nul)
      copy_.copying = false;  // the copy drops the rest of the line, as without a header
    if (last && line < taken)
      settle(line);
    done_ = header_.ended() || header_.toolong();
    return true;
  }

  bool done() const { return done_; }

 private:
  // Line i has ended: kept, or taken out again from where it began.
  void settle(size_t i) {
    switch (header_.lines()[i].kind) {
      case Header::kField:
        dropping_ = header_.named(i, "Bcc") || header_.named(i, "Resent-Bcc");
        break;
      case Header::kOther:
        dropping_ = false;
        break;
      default:
        break;  // a fold, or a line that is not sent, goes with the field above
    }
    if (dropping_) {
      copy_.copylen = mark_;
      copy_.bouncemsg[mark_] = '\0';
    }
    mark_ = copy_.copylen;
  }

  MessageCopy &copy_;
  Header header_;
  int mark_;  // where the current line began in the copy
  bool dropping_ = false;
  bool done_ = false;
};

// The text into sink, or only through the copy when sink is null.
TextRead readtext(FILE *in, TextSink *sink, const char *eol, MessageCopy &copy, const HeaderRules *rules) {
  auto lines = std::make_unique<TextLines>(in);
  const char *line;
  bool first, last;
  size_t eollen = strlen(eol);
  std::unique_ptr<HeaderBlock> header;
  if (sink && rules != nullptr)
    header = std::make_unique<HeaderBlock>(*rules, *sink);
  // The copy loses the Bcc fields that the text loses, with or without a sink.
  std::unique_ptr<CopyHeader> copyheader;
  if (rules != nullptr && rules->removebcc)
    copyheader = std::make_unique<CopyHeader>(copy);
  lines->passnuls(header != nullptr || copyheader != nullptr);
  for (;;) {
    if (sink != nullptr && sink->stopped)
      return TextRead{TextRead::kStopped};
    // Once the copy is full and the header block is done, plain lines go
    // out in bulk; the text is copied once, into the output.
    if (copy.copylen >= kCopyBound && (!header || header->done()) && (!copyheader || copyheader->done())) {
      TextSink none = TextSink::counter(true);  // without a sink the lines are only passed over
      if ((sink != nullptr ? sink : &none)->bulk(*lines) > 0) {
        copy.copying = false;
        if (sink)
          sink->linestart = true;
      }
    }
    long n = lines->view(SIZE_MAX, &line, &first, &last);
    if (n < 0)
      break;
    if (first)
      copybegin(copy);
    if (!copyheader || !copyheader->admit(line, static_cast<size_t>(n), last, lines->nul(), eol, eollen)) {
      copyadd(copy, line, static_cast<size_t>(n), eollen);
      if (last || lines->nul())
        copyadd(copy, eol, eollen, 0);
      if (lines->nul())
        copy.copying = false;  // the copy drops the rest of the line, as without a header
    }
    if (header && header->admit(line, static_cast<size_t>(n), last, lines->nul())) {
      if (header->stopped())
        return TextRead{TextRead::kHeaderTooLong};
      lines->passnuls(!header->done());
      continue;
    }
    if (copyheader)
      lines->passnuls(!copyheader->done());
    if (sink)
      sendpiece(*sink, line, static_cast<size_t>(n), first, last, lines->plain());
  }
  if (header)
    header->closeblock();
  if (lines->error() != 0) {
    return TextRead{TextRead::kUnreadable, lines->error()};
  }
  return TextRead{};
}

}  // namespace

TextRead sendtext(FILE *in, SockStream *sock, const char *eol, MessageCopy &copy, const HeaderRules *rules) {
  if (sock == nullptr)
    return readtext(in, nullptr, eol, copy, rules);
  TextSink sink = TextSink::tosocket(sock);
  return readtext(in, &sink, eol, copy, rules);
}

TextRead rendertext(FILE *in, Chunk *chunk, MessageCopy &copy, const HeaderRules *rules) {
  TextSink sink = TextSink::tochunk(chunk);
  return readtext(in, &sink, "\r\n", copy, rules);
}

void Chunk::grow(size_t n) {
  size_t cap = len_ + n > cap_ ? std::max(len_ + n, 2 * cap_) : cap_;
  auto mem = std::make_unique<char[]>(cap + 2 * kRoom);
  if (mem_)
    memcpy(mem.get() + kRoom, mem_.get() + kRoom, len_);
  mem_ = std::move(mem);
  cap_ = cap;
}

const char *Chunk::framed(std::string_view before, std::string_view after, size_t *n) {
  // kRoom bytes lie on each side of the text, whatever its length.
  char *start = mem_.get() + kRoom - before.size();
  memcpy(start, before.data(), before.size());
  memcpy(mem_.get() + kRoom + len_, after.data(), after.size());
  *n = before.size() + len_ + after.size();
  return start;
}

TextRead chunktext(FILE *in, Chunk *chunk, size_t most, const std::function<bool()> &full, MessageCopy &copy,
              const HeaderRules *rules) {
  TextSink sink = TextSink::tochunk(chunk, &full, most);
  if (chunk->size() >= most)
    sink.spill();
  TextRead r = readtext(in, &sink, "\r\n", copy, rules);
  return sink.stopped ? TextRead{TextRead::kStopped} : r;
}

long long textsize(const WireCount &how) {
  struct stat st;
  if (fstat(STDIN_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
    return -1;
  off_t at = lseek(STDIN_FILENO, 0, SEEK_CUR);
  return at < 0 ? -1 : wiresizeat(STDIN_FILENO, at, how);
}

long long wiresizeat(int fd, off_t at, const WireCount &how, off_t end) {
  if (end >= 0) {
    File in(preadstream(fd, at, end));
    return in ? wiresize(in.get(), how) : -1;
  }
  int own = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  File in(own >= 0 ? fdopen(own, "rb") : nullptr);
  if (!in) {
    if (own >= 0)
      close(own);
    return -1;
  }
  long long n = fseeko(in.get(), at, SEEK_SET) == 0 ? wiresize(in.get(), how) : -1;
  // The duplicate shares the offset: set back for the text's own reader.
  return lseek(fd, at, SEEK_SET) == at ? n : -1;
}

long long wiresize(FILE *in, const WireCount &how) {
  TextSink counter = TextSink::counter(!how.chunked);
  auto scratch = std::make_unique<MessageCopy>();
  if (readtext(in, &counter, "\r\n", *scratch, how.chunked ? how.rules : nullptr))
    return -1;
  return counter.count;
}
