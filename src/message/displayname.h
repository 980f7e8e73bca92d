// The display name of a From field: what may be one, and the field made
// with it.
#pragma once

#include <string>

// Why name cannot be the display name of a From field: "contains a line
// break", "contains a control character", "is not valid UTF-8", "is too
// long"; null when it can.
const char *displaynamefault(const std::string &name);

// The value of a From field for name and address (RFC 5322): "Joe Bloggs
// <joe@example.org>" when name is only atext and spaces, else the name as a
// quoted-string ("\"J. Bloggs\" <...>"), or, when it holds bytes past ASCII,
// as RFC 2047 encoded-words in UTF-8, so that the field stays ASCII for
// every relay. Blanks around the name are dropped; an empty name gives the
// address alone. "" when displaynamefault refuses name, or address is empty
// or holds a control character.
std::string displayfrom(const std::string &name, const std::string &address);
