#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace util {

// Standard Base64 with padding.
std::string base64Encode(std::string_view data);
// Strict standard Base64; line breaks are skipped. The error names the
// offset of the first bad byte.
Result<std::string> base64Decode(std::string_view text);

// Escapes one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay,
// every other byte becomes %XX with uppercase hex digits.
std::string escapePathSegment(std::string_view s);

// Escapes a query component: letters, digits and - _ . ~ stay, a blank
// becomes +, every other byte %XX.
std::string escapeQueryComponent(std::string_view s);

}  // namespace util
