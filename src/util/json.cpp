#include "util/json.h"

#include <algorithm>
#include <array>
#include <bit>
#include <boost/json/basic_parser_impl.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/stream_parser.hpp>
#include <charconv>
#include <cmath>
#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util {
namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  opt.allow_invalid_utf8 = true;  // bad bytes survive and are written as \ufffd
  return opt;
}

// Decodes one UTF-8 sequence at s[i]; returns its length, or 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
std::size_t utf8SequenceLength(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t len;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// JSON text can spell numbers no double holds (1e400); such a document is
// refused rather than read as infinity.
bool holdsNonFiniteNumber(const boost::json::value& root) {
  std::vector<const boost::json::value*> pending{&root};
  while (!pending.empty()) {
    const boost::json::value* v = pending.back();
    pending.pop_back();
    if (v->is_double() && !std::isfinite(v->get_double())) return true;
    if (v->is_array()) {
      for (const auto& item : v->get_array()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (const auto& kv : v->get_object()) pending.push_back(&kv.value());
    }
  }
  return false;
}

const char* kNumberOutOfRange = "number out of range";

}  // namespace

Result<boost::json::value> parseJson(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, parseOptions());
  if (ec) return Error{ec.message()};
  if (holdsNonFiniteNumber(v)) return Error{kNumberOutOfRange};
  return v;
}

namespace {

// The error of a leading-value parse that failed with `ec`.
Error leadingParseError(std::string_view text, const boost::json::error_code& ec) {
  if (ec == boost::json::error::incomplete ||
      text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error{"unexpected end of JSON input"};
  }
  return Error{ec.message()};
}

// Parse events that build nothing; only a number too large for a double is
// remembered.
struct CheckingHandler {
  using ErrorCode = boost::json::error_code;
  using View = boost::json::string_view;
  static constexpr std::size_t max_object_size = std::size_t(-1);
  static constexpr std::size_t max_array_size = std::size_t(-1);
  static constexpr std::size_t max_key_size = std::size_t(-1);
  static constexpr std::size_t max_string_size = std::size_t(-1);

  bool nonFinite = false;

  bool on_document_begin(ErrorCode&) { return true; }
  bool on_document_end(ErrorCode&) { return true; }
  bool on_array_begin(ErrorCode&) { return true; }
  bool on_array_end(std::size_t, ErrorCode&) { return true; }
  bool on_object_begin(ErrorCode&) { return true; }
  bool on_object_end(std::size_t, ErrorCode&) { return true; }
  bool on_string_part(View, std::size_t, ErrorCode&) { return true; }
  bool on_string(View, std::size_t, ErrorCode&) { return true; }
  bool on_key_part(View, std::size_t, ErrorCode&) { return true; }
  bool on_key(View, std::size_t, ErrorCode&) { return true; }
  bool on_number_part(View, ErrorCode&) { return true; }
  bool on_int64(std::int64_t, View, ErrorCode&) { return true; }
  bool on_uint64(std::uint64_t, View, ErrorCode&) { return true; }
  bool on_double(double d, View, ErrorCode&) {
    nonFinite = nonFinite || !std::isfinite(d);
    return true;
  }
  bool on_bool(bool, ErrorCode&) { return true; }
  bool on_null(ErrorCode&) { return true; }
  bool on_comment_part(View, ErrorCode&) { return true; }
  bool on_comment(View, ErrorCode&) { return true; }
};

}  // namespace

namespace {

// A quick pass for the usual case, a well-formed object or array: true only
// when the text surely begins with one, false when unsure. Everything false
// here goes to the full parser, which decides and words the error.
class QuickCheck {
 public:
  explicit QuickCheck(std::string_view text) : p_(text.data()), end_(p_ + text.size()) {}

  bool leadingContainerIsValid() {
    skipSpace();
    if (p_ == end_ || (*p_ != '{' && *p_ != '[')) return false;
    std::array<bool, kMaxJsonDepth> inObject;  // per open container
    std::size_t depth = 0;
    for (;;) {
      // At a value.
      skipSpace();
      if (p_ == end_) return false;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (depth + 1 >= kMaxJsonDepth) return false;
        inObject[depth++] = c == '{';
        ++p_;
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
        } else if (c == '{' && !key()) {
          return false;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      // After a value: the end of the document, the next item or the close.
      for (;;) {
        if (depth == 0) return true;
        skipSpace();
        if (p_ == end_) return false;
        bool object = inObject[depth - 1];
        if (*p_ == ',') {
          ++p_;
          if (object && !key()) return false;
          break;
        }
        if (*p_ != (object ? '}' : ']')) return false;
        ++p_;
        --depth;
      }
    }
  }

 private:
  void skipSpace() {
    while (p_ != end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // A member's key and its colon.
  bool key() {
    skipSpace();
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    skipSpace();
    if (p_ == end_ || *p_ != ':') return false;
    ++p_;
    return true;
  }

  bool scalar() {
    switch (*p_) {
      case '"':
        return string();
      case 't':
        return word("true");
      case 'f':
        return word("false");
      case 'n':
        return word("null");
      default:
        return number();
    }
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w)
      return false;
    p_ += w.size();
    return true;
  }

  // Numbers of at most 64 characters with an exponent of at most two digits:
  // below 1e164, so surely finite. Others are left to the parser.
  bool number() {
    const char* start = p_;
    if (p_ != end_ && *p_ == '-') ++p_;
    if (p_ == end_ || !isDigit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_ || !isDigit(*p_)) return false;
      while (p_ != end_ && isDigit(*p_)) ++p_;
    }
    if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ != end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      const char* digits = p_;
      while (p_ != end_ && isDigit(*p_)) ++p_;
      if (p_ == digits || p_ - digits > 2) return false;
    }
    return p_ != end_ && p_ - start <= 64;
  }

  static bool isDigit(char c) { return c >= '0' && c <= '9'; }
  static bool isHex(char c) {
    return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  // A string from its opening quote. Bytes from 0x80 are taken as they are,
  // as the parser takes them; an escaped surrogate is left to the parser.
  bool string() {
    ++p_;
    for (;;) {
#if defined(__SSE2__)
      while (end_ - p_ >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
        __m128i hit = _mm_or_si128(control, _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
        hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
        if (int mask = _mm_movemask_epi8(hit)) {
          p_ += std::countr_zero(static_cast<unsigned>(mask));
          break;
        }
        p_ += 16;
      }
#endif
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control byte, or the end
      c = *p_++;
      if (c == 'u') {
        if (end_ - p_ < 4) return false;
        for (int k = 0; k < 4; ++k)
          if (!isHex(p_[k])) return false;
        // D800 to DFFF: a surrogate, whose pairing the parser checks.
        char first = static_cast<char>(p_[0] | 0x20);
        char second = static_cast<char>(p_[1] | 0x20);
        if (first == 'd' && second >= '8') return false;
        p_ += 4;
      } else if (c != '"' && c != '\\' && c != '/' && c != 'b' && c != 'f' && c != 'n' &&
                 c != 'r' && c != 't') {
        return false;
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Status checkLeadingJson(std::string_view text) {
  if (QuickCheck(text).leadingContainerIsValid()) return {};
  boost::json::basic_parser<CheckingHandler> p(parseOptions());
  boost::json::error_code ec;
  p.write_some(true, text.data(), text.size(), ec);
  if (!ec && !p.done()) p.write_some(false, nullptr, 0, ec);
  if (ec) return leadingParseError(text, ec);
  if (p.handler().nonFinite) return Error{kNumberOutOfRange};
  return {};
}

namespace {

Result<boost::json::value> parseLeading(std::string_view text, boost::json::storage_ptr storage) {
  boost::json::stream_parser p({}, parseOptions());
  p.reset(std::move(storage));
  boost::system::error_code ec;
  p.write_some(text.data(), text.size(), ec);
  if (!ec && !p.done()) p.finish(ec);
  if (ec) return leadingParseError(text, ec);
  boost::json::value v = p.release();
  if (holdsNonFiniteNumber(v)) return Error{kNumberOutOfRange};
  return v;
}

}  // namespace

Result<boost::json::value> parseLeadingJson(std::string_view text) {
  return parseLeading(text, {});
}

Result<boost::json::value> parseLeadingJsonInArena(std::string_view text) {
  return parseLeading(text, boost::json::make_shared_resource<boost::json::monotonic_resource>(
                                std::max<std::size_t>(1024, text.size())));
}

namespace {

// "\u0000" to "\u001f".
constexpr auto kControlEscapes = [] {
  constexpr char hex[] = "0123456789abcdef";
  std::array<std::array<char, 6>, 32> table{};
  for (int c = 0; c < 32; ++c) table[c] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 0xF]};
  return table;
}();

// The escaped form of each ASCII byte; empty for the bytes written as they are.
constexpr auto kEscapes = [] {
  std::array<std::string_view, 128> table{};
  for (int c = 0; c < 32; ++c) table[c] = std::string_view(kControlEscapes[c].data(), 6);
  table['"'] = "\\\"";
  table['\\'] = "\\\\";
  table['\n'] = "\\n";
  table['\r'] = "\\r";
  table['\t'] = "\\t";
  table['\b'] = "\\b";
  table['\f'] = "\\f";
  table['<'] = "\\u003c";
  table['>'] = "\\u003e";
  table['&'] = "\\u0026";
  return table;
}();

// Strings at least this long get their room reserved before they are written.
constexpr std::size_t kReserveFrom = 16 * 1024;

// Each ASCII byte as it is written, padded to 8 bytes so that it is copied
// with one fixed-size store, and its length.
struct Escape {
  std::array<char, 8> text;
  std::size_t size;
};
constexpr auto kAsciiOut = [] {
  std::array<Escape, 128> table{};
  for (int c = 0; c < 128; ++c) {
    if (kEscapes[c].empty()) {
      table[c].text[0] = static_cast<char>(c);
      table[c].size = 1;
      continue;
    }
    for (std::size_t k = 0; k < kEscapes[c].size(); ++k) table[c].text[k] = kEscapes[c][k];
    table[c].size = kEscapes[c].size();
  }
  return table;
}();

// Input bytes escaped per step, and the most room one step needs: no input
// byte gives more than 6 output bytes (8 are stored), a step may run up to 16
// bytes past its end, and the last UTF-8 sequence up to 3 bytes more.
constexpr std::size_t kStep = 256;
constexpr std::size_t kStepRoom = (kStep + 32) * 6 + 16;

// Writes one byte that needs more than a copy (an ASCII escape, or a UTF-8
// sequence) and returns the index after it.
std::size_t writeSpecial(std::string_view s, std::size_t i, char*& p) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    const Escape& e = kAsciiOut[c];
    std::memcpy(p, e.text.data(), 8);
    p += e.size;
    return i + 1;
  }
  char32_t cp = 0;
  std::size_t len = utf8SequenceLength(s, i, cp);
  if (len == 0) {
    std::memcpy(p, "\\ufffd", 6);
    p += 6;
    return i + 1;
  }
  if (cp == 0x2028 || cp == 0x2029) {
    std::memcpy(p, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
    p += 6;
    return i + len;
  }
  std::memcpy(p, s.data() + i, len);
  p += len;
  return i + len;
}

#if defined(__SSE2__)
// Marks the bytes of a 16-byte block that are not copied as they are: a
// signed compare below 0x20 catches both the control bytes and every byte
// from 0x80.
int specialMask(__m128i v) {
  __m128i hit =
      _mm_or_si128(_mm_cmplt_epi8(v, _mm_set1_epi8(0x20)), _mm_cmpeq_epi8(v, _mm_set1_epi8('"')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('<')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
  hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
  return _mm_movemask_epi8(hit);
}
#endif

// The length of the escaped text, as if any UTF-8 in it is valid.
std::size_t escapedLength(std::string_view s) {
  std::size_t extra = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Counted per block: '"' and '\\' take one byte more, '<', '>' and '&' five
  // more; a block with a control byte is counted byte by byte.
  for (; i + 16 <= s.size(); i += 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
    if (_mm_movemask_epi8(control)) {
      for (std::size_t k = i; k < i + 16; ++k) {
        auto c = static_cast<unsigned char>(s[k]);
        if (c < 0x80) extra += kAsciiOut[c].size - 1;
      }
      continue;
    }
    __m128i one =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\')));
    __m128i five =
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('<')), _mm_cmpeq_epi8(v, _mm_set1_epi8('>')));
    five = _mm_or_si128(five, _mm_cmpeq_epi8(v, _mm_set1_epi8('&')));
    __m128i bytes =
        _mm_or_si128(_mm_and_si128(one, _mm_set1_epi8(1)), _mm_and_si128(five, _mm_set1_epi8(5)));
    __m128i sums = _mm_sad_epu8(bytes, _mm_setzero_si128());
    extra += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
             static_cast<std::size_t>(_mm_cvtsi128_si32(_mm_srli_si128(sums, 8)));
  }
#endif
  for (; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) extra += kAsciiOut[c].size - 1;
  }
  return s.size() + extra;
}

}  // namespace

void appendJsonStringContent(std::string& out, std::string_view s) {
  if (s.size() >= kReserveFrom) {
    // Growing a long text step by step copies it over and over; reserve its
    // escaped length and a little for what the caller writes after it.
    std::size_t needed = out.size() + escapedLength(s) + kStepRoom;
    if (needed > out.capacity()) out.reserve(needed + needed / 16);
  }
  // Step by step through a buffer on the stack that holds the worst case of
  // one step, appended to `out` in one piece. Blocks of 16 plain bytes are
  // copied whole; a block of ASCII with escapes in it goes byte by byte
  // through the table, without a branch per byte.
  char buf[kStepRoom];
  const char* in = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (i < n) {
    char* p = buf;
    const std::size_t stepEnd = std::min(n, i + kStep);
#if defined(__SSE2__)
    while (i < stepEnd && i + 16 <= n) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
      int mask = specialMask(v);
      if (!mask) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
        p += 16;
        i += 16;
      } else if (!_mm_movemask_epi8(v)) {
        for (std::size_t k = 0; k < 16; ++k) {
          const Escape& e = kAsciiOut[static_cast<unsigned char>(in[i + k])];
          std::memcpy(p, e.text.data(), 8);
          p += e.size;
        }
        i += 16;
      } else {
        const std::size_t blockEnd = i + 16;
        while (i < blockEnd) i = writeSpecial(s, i, p);  // may pass the block by 3
      }
    }
#endif
    while (i < stepEnd) i = writeSpecial(s, i, p);
    out.append(buf, static_cast<std::size_t>(p - buf));
  }
}

void appendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  appendJsonStringContent(out, s);
  out.push_back('"');
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJsonString(out, s);
  return out;
}

std::optional<std::string> formatNumber(double d) {
  if (!std::isfinite(d)) return std::nullopt;
  char buf[64];
  double a = std::fabs(d);
  bool exponent = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d,
                         exponent ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exponent) {
    // "1e-07" reads better as "1e-7"; positive exponents keep their sign.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

const char* jsonKindName(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "bool";
    case boost::json::kind::int64:
    case boost::json::kind::uint64:
    case boost::json::kind::double_:
      return "number";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
      return "array";
    case boost::json::kind::object:
      return "object";
  }
  return "value";
}

double toDouble(const boost::json::value& v) {
  if (v.is_int64()) return static_cast<double>(v.get_int64());
  if (v.is_uint64()) return static_cast<double>(v.get_uint64());
  if (v.is_double()) return v.get_double();
  return 0;
}

void JsonWriter::separate() {
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (!hasItem_.empty()) {
    if (hasItem_.back()) out_.push_back(',');
    hasItem_.back() = true;
  }
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  hasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  hasItem_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  hasItem_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  separate();
  appendJsonString(out_, k);
  out_.push_back(':');
  afterKey_ = true;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  separate();
  appendJsonString(out_, s);
  return *this;
}

JsonWriter& JsonWriter::optionalString(const std::optional<std::string>& s) {
  return s ? string(*s) : null();
}

JsonWriter& JsonWriter::integer(std::int64_t i) {
  return raw(std::to_string(i));
}

JsonWriter& JsonWriter::number(double d) {
  auto text = formatNumber(d);
  if (!text) {
    if (!error_)
      error_ = std::string("json: unsupported value: ") + (std::isnan(d) ? "NaN"
                                                           : d > 0       ? "+Inf"
                                                                         : "-Inf");
    return raw("null");
  }
  return raw(*text);
}

JsonWriter& JsonWriter::boolean(bool b) {
  return raw(b ? "true" : "false");
}

JsonWriter& JsonWriter::null() {
  return raw("null");
}

JsonWriter& JsonWriter::raw(std::string_view json) {
  separate();
  out_.append(json);
  return *this;
}

JsonWriter& JsonWriter::stringMap(const std::vector<std::pair<std::string, std::string>>& sorted) {
  beginObject();
  for (const auto& [k, v] : sorted) key(k).string(v);
  return endObject();
}

JsonWriter& JsonWriter::value(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return null();
    case boost::json::kind::bool_:
      return boolean(v.get_bool());
    case boost::json::kind::int64:
      return raw(std::to_string(v.get_int64()));
    case boost::json::kind::uint64:
      return raw(std::to_string(v.get_uint64()));
    case boost::json::kind::double_:
      return number(v.get_double());
    case boost::json::kind::string:
      return string(v.get_string());
    case boost::json::kind::array:
      beginArray();
      for (const auto& item : v.get_array()) value(item);
      return endArray();
    case boost::json::kind::object: {
      const auto& obj = v.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(obj.size());
      for (const auto& kv : obj) members.push_back(&kv);
      std::sort(members.begin(), members.end(),
                [](auto* a, auto* b) { return a->key() < b->key(); });
      beginObject();
      for (const auto* kv : members) {
        key(kv->key());
        value(kv->value());
      }
      return endObject();
    }
  }
  return *this;
}

Result<std::string> JsonWriter::finish() && {
  if (error_) return Error{*error_};
  return std::move(out_);
}

}  // namespace util
