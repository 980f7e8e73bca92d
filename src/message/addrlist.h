// The recipients that a message names in its header (RFC 5322 address
// lists), for taking them from the message instead of the command line.
//
// Only the addr-specs come back, each as it must go in RCPT TO: comments,
// folding and display names (encoded words included) are dropped, groups
// give their members, a quoted local part keeps its quotes where it needs
// them ("john doe"@example.org) and loses them where it does not
// ("jdoe"@example.org is jdoe@example.org), the domain is kept as written.
// A name without a domain (root) is taken as a local recipient, for the
// caller to map through its aliases. Of the obsolete forms, empty list
// elements (a@b,,c@d), white space and comments around the dots, phrases
// with dots (Joe Q. Public) and field names followed by white space are
// taken; a route (<@relay:a@b>) is dropped, its address kept.
// Bytes past ASCII are taken as they are (UTF-8 addresses).
#pragma once

#include <string>
#include <string_view>
#include <vector>

class Header;

// Appends to *addresses, in order, the addresses of every To, Cc and Bcc
// field of the header (as header.h reads it: folded lines joined; field
// names without regard to case); when it has Resent- fields, those of the
// Resent-To, Resent-Cc and Resent-Bcc fields of the newest Resent block
// instead (the first: each forwarding adds its block at the top).
// Duplicates are kept. 0; or -1 with *error set to "the Cc field: what is
// wrong", and *addresses as it was.
int recipientfields(const Header &header, std::vector<std::string> *addresses, std::string *error);
// The same for a message's start in memory, read whole.
int recipientfields(std::string_view message, std::vector<std::string> *addresses, std::string *error);

// Appends the addresses of one field's body (an address-list, which may
// be folded with CR LF or LF). 0; or -1 with *error set to what is wrong
// (never the input itself), and *addresses as it was.
int parseaddresslist(std::string_view fieldbody, std::vector<std::string> *addresses, std::string *error);
