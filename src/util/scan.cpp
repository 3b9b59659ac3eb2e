#include "util/scan.h"

#include <charconv>
#include <cstdlib>
#include <string>

#include "util/text.h"

namespace util {
namespace {

// The white space a formatted scan skips before a number; a '\n' among it
// fails the scan instead.
bool isScanSpace(char32_t r) {
  return (r >= 0x09 && r <= 0x0d) || r == 0x20 || r == 0x85 || r == 0xa0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200a) || r == 0x2028 || r == 0x2029 || r == 0x202f || r == 0x205f ||
         r == 0x3000;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

}  // namespace

std::optional<std::int64_t> scanLeadingDecimal(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t next = i;
    char32_t r = nextRune(text, next);
    if (r == '\n') return std::nullopt;
    if (!isScanSpace(r)) break;
    i = next;
  }

  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::size_t digitsStart = i;
  while (i < text.size() && isDigit(text[i])) ++i;
  if (i == digitsStart) return std::nullopt;

  // from_chars takes no '+', so the sign is put back by hand.
  std::string number = negative ? "-" : "";
  number.append(text.substr(digitsStart, i - digitsStart));
  std::int64_t value = 0;
  auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDecimal(std::string_view text) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t start = i;
    while (i < text.size() && isDigit(text[i])) ++i;
    return i - start;
  };
  if (i < text.size() && text[i] == '-') ++i;
  std::size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return std::nullopt;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return std::nullopt;
  }
  if (i != text.size()) return std::nullopt;
  // Checked above, so strtod reads all of it; the server never changes the
  // C locale, so "." is the decimal point.
  std::string copy(text);
  return std::strtod(copy.c_str(), nullptr);
}

}  // namespace util
