// Standard base64 (RFC 4648 alphabet, with padding), and the unpadded
// URL-safe form (RFC 4648 section 5, "-" and "_") that tokens and key files
// use. Decoding is strict about the alphabet and padding and skips CR and
// LF, as MIME-wrapped text has them. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace orv::base {

std::string Base64Encode(std::string_view bytes);
// Fails with "illegal base64 data at input byte N" on a bad byte or padding.
[[nodiscard]] Result<std::string> Base64Decode(std::string_view text);

// URL-safe alphabet without padding; decoding refuses "=" and a length that
// leaves a single sextet, with the same error text.
std::string Base64URLEncode(std::string_view bytes);
[[nodiscard]] Result<std::string> Base64URLDecode(std::string_view text);

}  // namespace orv::base
