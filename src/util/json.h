#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace util {

// Deepest nesting accepted from any peer; deeper input is a parse error.
inline constexpr std::size_t kMaxJsonDepth = 1000;

// Parses a whole text as one JSON value (white space around it allowed).
Result<boost::json::value> parseJson(std::string_view text);

// Parses the one JSON value the text begins with; whatever follows is not read.
Result<boost::json::value> parseLeadingJson(std::string_view text);
// The same, with the whole tree built in one arena that goes with the last
// value holding it: for documents read once and dropped.
Result<boost::json::value> parseLeadingJsonInArena(std::string_view text);

// Checks that the text begins with one JSON value, failing exactly as
// parseLeadingJson would, but builds nothing.
Status checkLeadingJson(std::string_view text);

// Where a member's string value lies in JSON text: the content between its
// quotes, as sent, and the end of the leading value holding it.
struct StringMember {
  std::size_t begin;
  std::size_t end;
  std::size_t valueEnd;
};
// For a text that surely begins with a well-formed object (as checkLeadingJson
// would pass it) with exactly one top-level member `key` whose value is a
// string: where that string lies. nullopt when unsure of any of it, also when
// a top-level key has an escape in it.
std::optional<StringMember> findStringMember(std::string_view text, std::string_view key);

// Appends what a JSON string's content (as found between its quotes in
// well-formed JSON) decodes to, escaped as appendJsonStringContent escapes
// it, without decoding it first. False, with `out` as it was, for an escape
// it does not take (a surrogate).
bool appendReescapedJsonStringContent(std::string& out, std::string_view content);

// Appends `s` as a JSON string literal: <, >, &, U+2028 and U+2029 escaped,
// invalid UTF-8 bytes written as \ufffd, other non-ASCII as plain UTF-8.
void appendJsonString(std::string& out, std::string_view s);
std::string jsonString(std::string_view s);
// The same without the quotes around it. A string cut in pieces, each piece
// starting with an ASCII byte, escapes piece by piece as it would whole.
void appendJsonStringContent(std::string& out, std::string_view s);

// Shortest text that reads back as the same double; whole numbers have no
// fraction, and very large or small magnitudes use an exponent.
// Returns nullopt for NaN and infinities, which JSON cannot carry.
std::optional<std::string> formatNumber(double d);

// Compact JSON output with the exact bytes our peers expect. Records are
// written field by field in their declared order; generic values (free maps)
// are written with their keys in ascending byte order.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  JsonWriter& key(std::string_view k);
  JsonWriter& string(std::string_view s);
  JsonWriter& optionalString(const std::optional<std::string>& s);
  JsonWriter& integer(std::int64_t i);
  JsonWriter& number(double d);
  JsonWriter& boolean(bool b);
  JsonWriter& null();
  JsonWriter& value(const boost::json::value& v);
  // Inserts text that is already valid compact JSON.
  JsonWriter& raw(std::string_view json);
  // A string whose content is already escaped as string() escapes it.
  JsonWriter& escapedString(std::string_view content);
  // A string-to-string map, keys in ascending byte order.
  JsonWriter& stringMap(const std::vector<std::pair<std::string, std::string>>& sorted);

  // Room for `n` more bytes, for a caller that knows roughly how much comes.
  void reserve(std::size_t n) { out_.reserve(out_.size() + n); }

  // The text written, or the first encoding failure (a non-finite number).
  Result<std::string> finish() &&;
  const std::string& text() const& { return out_; }
  // Hands over the text without copying it.
  std::string text() && { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  std::vector<bool> hasItem_;
  bool afterKey_ = false;
  std::optional<std::string> error_;
};

// "null", "bool", "number", "string", "array" or "object", for decoder messages.
const char* jsonKindName(const boost::json::value& v);

// Reads a JSON number as a double, whatever its stored kind.
double toDouble(const boost::json::value& v);

}  // namespace util
