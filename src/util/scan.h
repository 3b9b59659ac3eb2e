#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace util {

// Reads one decimal integer from the start of `text` the way a formatted
// scan with a single decimal-integer verb does: leading white space is
// skipped, but a line break before the number fails the read; then an
// optional sign and the digits up to the first non-digit, whatever follows
// being ignored. Fails (nullopt) without digits or outside the int64 range.
std::optional<std::int64_t> scanLeadingDecimal(std::string_view text);

// The whole of `text` as a decimal floating-point number: an optional "-",
// digits with an optional fraction (at least one digit in all), and an
// optional exponent. Nothing else is accepted: no blanks, no "+" in front,
// no hexadecimal, infinity or NaN.
std::optional<double> parseDecimal(std::string_view text);

}  // namespace util
