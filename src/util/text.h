#pragma once

#include <string>
#include <string_view>

namespace util {

// The value between double quotes with backslash escapes for quotes,
// backslashes, control and other non-printable characters; printable
// non-ASCII stays as it is. Invalid UTF-8 bytes become \xNN.
std::string quote(std::string_view s);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// True when both texts are equal under simple Unicode case folding.
bool equalFold(std::string_view a, std::string_view b);

// Upper-cases every character by its simple Unicode mapping.
std::string toUpper(std::string_view s);

// Simple Unicode lower-casing of every character.
std::string toLower(std::string_view s);

// Splits the next UTF-8 character off `s` at `i`; invalid bytes read as
// U+FFFD one byte at a time. Returns the code point and advances `i`.
char32_t nextRune(std::string_view s, std::size_t& i);
void appendUtf8(std::string& out, char32_t cp);

}  // namespace util
