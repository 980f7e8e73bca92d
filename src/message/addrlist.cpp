#include "addrlist.h"

#include <algorithm>
#include <cstring>
#include <strings.h>
#include <new>
#include <utility>

#include "addrlex.h"
#include "ascii.h"
#include "files.h"
#include "header.h"
#include "texts.h"

namespace {

using rfc5322::isdotatom;
using rfc5322::iscontrol;
using rfc5322::Kind;
using rfc5322::Lexer;
using rfc5322::Token;
using rfc5322::unexpected;

bool isword(const Token &t) { return t.kind == Kind::Atom || t.kind == Kind::Quoted; }

// address-list with its obsolete forms. Groups do not nest, so element()
// goes two calls deep at most.
class Parser {
 public:
  Parser(std::string_view body, std::vector<std::string> *out) : lex_(body), out_(out) {}

  bool run() {
    if (!advance())
      return false;
    for (;;) {
      if (!element(false))
        return false;
      if (tok_.kind == Kind::End)
        return true;
      if (!is(','))
        return nocomma();
      if (!advance())
        return false;
    }
  }

  std::string error;

 private:
  bool advance() {
    if (lex_.next(&tok_))
      return true;
    error = lex_.error();
    return false;
  }

  bool fail(std::string what) {
    error = std::move(what);
    return false;
  }

  bool is(char special) const { return tok_.kind == Kind::Special && tok_.special == special; }

  // Something other than a comma where an element has ended.
  bool nocomma() {
    if (tok_.kind == Kind::Special) {
      if (tok_.special == ';')
        return fail("a ; outside a group");
      return fail(unexpected(tok_.special));
    }
    return fail("no comma after an address");
  }

  // The words and dots that start an element, up to what tells its kind.
  bool words(std::vector<Token> *w) {
    while (isword(tok_) || is('.')) {
      w->push_back(std::move(tok_));
      if (!advance())
        return false;
    }
    return true;
  }

  // local-part (or obs-local-part): words joined by dots. Sent bare where
  // it is a dot-atom once unquoted, quoted with the fewest escapes where
  // not, as RFC 5321 wants it.
  bool localpart(const std::vector<Token> &w, bool inaddress, std::string *local) {
    if (w.empty())
      return fail("an address without its local part before @");
    std::string value;
    for (size_t k = 0; k < w.size(); ++k) {
      bool dot = w[k].kind == Kind::Special;
      if (k % 2 == 1 && !dot)
        return fail(inaddress ? "white space inside an address" : "a name without an address");
      if (k % 2 == 0 && dot)
        return fail("an address with an empty part between dots");
      value += dot ? std::string(".") : w[k].text;
    }
    if (w.size() % 2 == 0)
      return fail("an address with an empty part between dots");
    if (isdotatom(value)) {
      *local = std::move(value);
      return true;
    }
    local->assign(1, '"');
    for (char c : value) {
      if (iscontrol(c))
        return fail("a quoted local part with a control character or tab");
      if (c == '"' || c == '\\')
        *local += '\\';
      *local += c;
    }
    *local += '"';
    return true;
  }

  bool domain(std::string *d) {
    if (tok_.kind == Kind::Literal) {
      *d = std::move(tok_.text);
      return advance();
    }
    if (tok_.kind != Kind::Atom)
      return fail("an address without its domain after @");
    *d = std::move(tok_.text);
    if (!advance())
      return false;
    while (is('.')) {
      if (!advance())
        return false;
      if (tok_.kind != Kind::Atom)
        return fail("a domain with an empty part between dots");
      *d += '.';
      *d += tok_.text;
      if (!advance())
        return false;
    }
    return true;
  }

  // After '<': [obs-route] addr-spec '>', or a local name alone.
  bool angle() {
    if (is('>'))
      return fail("an empty address <>");
    if (is('@')) {  // obs-route: dropped
      for (;;) {
        std::string ignored;
        if (!advance() || !domain(&ignored))
          return false;
        while (is(','))
          if (!advance())
            return false;
        if (is('@'))
          continue;
        if (!is(':'))
          return fail("a route without its closing :");
        if (!advance())
          return false;
        break;
      }
    }
    std::vector<Token> w;
    if (!words(&w))
      return false;
    std::string address;
    if (is('@')) {
      std::string d;
      if (!localpart(w, true, &address) || !advance() || !domain(&d))
        return false;
      address += '@';
      address += d;
    } else if (w.empty()) {
      if (is('>'))
        return fail("an empty address <>");
      return fail(tok_.kind == Kind::Special ? unexpected(tok_.special) : "a < without its closing >");
    } else if (!localpart(w, true, &address)) {
      return false;
    }
    if (!is('>'))
      return fail("a < without its closing >");
    out_->push_back(std::move(address));
    return advance();
  }

  // One address, group or empty element; leaves the token after it.
  bool element(bool ingroup) {
    std::vector<Token> w;
    if (!words(&w))
      return false;
    if (is('<'))
      return advance() && angle();
    if (is('@')) {
      std::string local, d;
      if (!localpart(w, true, &local) || !advance() || !domain(&d))
        return false;
      out_->push_back(local + "@" + d);
      return true;
    }
    if (is(':')) {
      if (ingroup)
        return fail("a group inside a group");
      if (w.empty())
        return fail("a group without a name");
      if (!advance())
        return false;
      for (;;) {
        if (!element(true))
          return false;
        if (is(';'))
          return advance();
        if (tok_.kind == Kind::End)
          return fail("a group without its closing ;");
        if (!is(','))
          return nocomma();
        if (!advance())
          return false;
      }
    }
    if (w.empty())
      return true;  // an empty element
    std::string local;
    if (!localpart(w, false, &local))
      return false;
    out_->push_back(std::move(local));
    return true;
  }

  Lexer lex_;
  Token tok_;
  std::vector<std::string> *out_;
};

}  // namespace

int parseaddresslist(std::string_view fieldbody, std::vector<std::string> *addresses, std::string *error) {
  size_t keep = addresses->size();
  try {
    Parser parser(fieldbody, addresses);
    if (parser.run())
      return 0;
    *error = std::move(parser.error);
  } catch (...) {
    outofmemory("", error);
  }
  addresses->erase(addresses->begin() + static_cast<std::ptrdiff_t>(keep), addresses->end());
  return -1;
}

namespace {

bool resentfield(const Header &header, size_t i) {
  const Header::Line &l = header.lines()[i];
  return l.kind == Header::kField && l.name > 7 && strncasecmp(l.text.data(), "Resent-", 7) == 0;
}

// The lines of the newest Resent block (RFC 5322 3.6.6: blocks are added at
// the top), as [*first, *end): its Resent- fields up to another field, or
// to one of a name it had already (the next block). false without one.
bool newestresent(const Header &header, size_t *first, size_t *end) {
  const std::vector<Header::Line> &lines = header.lines();
  size_t i = 0;
  while (i < lines.size() && !resentfield(header, i))
    ++i;
  if (i == lines.size())
    return false;
  *first = i;
  std::vector<std::string> names;
  for (; i < lines.size(); ++i) {
    if (lines[i].kind == Header::kFold)
      continue;
    if (!resentfield(header, i))
      break;
    std::string name = lines[i].text.substr(0, lines[i].name);
    for (char &c : name)
      c = static_cast<char>(lower(c));
    if (std::find(names.begin(), names.end(), name) != names.end())
      break;
    names.push_back(name);
  }
  *end = i;
  return true;
}

}  // namespace

int recipientfields(const Header &header, std::vector<std::string> *addresses, std::string *error) {
  size_t keep = addresses->size();
  try {
    // A message sent on again names its new recipients in Resent- fields.
    size_t first = 0, end = header.lines().size();
    bool resent = newestresent(header, &first, &end);
    const char *to = resent ? "Resent-To" : "To", *cc = resent ? "Resent-Cc" : "Cc", *bcc = resent ? "Resent-Bcc" : "Bcc";
    bool ok = true;
    for (size_t i = first; ok && i < end; ++i) {
      if (!header.named(i, to) && !header.named(i, cc) && !header.named(i, bcc))
        continue;
      std::string why;
      if (parseaddresslist(header.body(i), addresses, &why) != 0) {
        const Header::Line &l = header.lines()[i];
        *error = "the " + l.text.substr(0, l.name) + " field: " + why;
        ok = false;
      }
    }
    if (ok)
      return 0;
  } catch (...) {
    outofmemory("", error);
  }
  addresses->erase(addresses->begin() + static_cast<std::ptrdiff_t>(keep), addresses->end());
  return -1;
}

int recipientfields(std::string_view block, std::vector<std::string> *addresses, std::string *error) {
  Header header(2 * block.size() + 2);  // in memory already: held whole, each line end as CR LF
  if (!block.empty()) {
    File in(fmemopen(const_cast<char *>(block.data()), block.size(), "rb"));
    if (!in || readheader(in.get(), &header) != 0) {
      outofmemory("", error);
      return -1;
    }
  }
  return recipientfields(header, addresses, error);
}
