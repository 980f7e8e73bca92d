// Base64 (RFC 4648) needs no library: it is done here, so that the TLS
// module is loaded only for the arithmetic it is there for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "secret.h"

// Base64 (RFC 4648) into *out, which holds only it; decoding is strict:
// whole quads of the alphabet, '=' only as the last one or two. false for
// any other text, *out then empty.
void base64encode(const unsigned char *data, size_t n, Secret *out);
void base64encode(const std::string &data, Secret *out);
bool base64decode(const std::string &text, Secret *out);

// The same for bytes that are no secret (an encoded-word's).
std::string base64(std::string_view bytes);
