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

#include "util/json_chunk.h"

namespace util {
namespace {

boost::json::parse_options parseOptions() {
  boost::json::parse_options opt;
  opt.max_depth = kMaxJsonDepth;
  opt.allow_invalid_utf8 = true;  // bad bytes survive and are written as \ufffd
  return opt;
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
  explicit QuickCheck(std::string_view text)
      : begin_(text.data()), p_(begin_), end_(p_ + text.size()) {}

  // See findStringMember.
  std::optional<StringMember> stringMember(std::string_view key) {
    watched_ = key;
    skipSpace();
    if (p_ == end_ || *p_ != '{' || !leadingContainerIsValid()) return std::nullopt;
    if (topLevelKeyEscaped_ || watchedCount_ != 1 || !watchedBegin_) return std::nullopt;
    return StringMember{static_cast<std::size_t>(watchedBegin_ - begin_),
                        static_cast<std::size_t>(watchedEnd_ - begin_),
                        static_cast<std::size_t>(p_ - begin_)};
  }

  bool leadingContainerIsValid() {
    skipSpace();
    if (p_ == end_ || (*p_ != '{' && *p_ != '[')) return false;
    std::array<bool, kMaxJsonDepth> inObject;  // per open container
    std::size_t depth = 0;
    for (;;) {
      // At a value.
      skipSpace();
      if (p_ == end_) return false;
      const char* valueStart = p_;
      char c = *p_;
      if (c == '{' || c == '[') {
        if (watchedIsNext_) {
          watchedIsNext_ = false;
          ++watchedCount_;
          watchedBegin_ = watchedEnd_ = nullptr;  // not a string
        }
        if (depth + 1 >= kMaxJsonDepth) return false;
        inObject[depth++] = c == '{';
        ++p_;
        skipSpace();
        if (p_ == end_) return false;
        if (*p_ == (c == '{' ? '}' : ']')) {
          ++p_;
          --depth;
        } else if (c == '{' && !key(depth == 1)) {
          return false;
        } else {
          continue;
        }
      } else if (!scalar()) {
        return false;
      }
      if (watchedIsNext_) {
        watchedIsNext_ = false;
        ++watchedCount_;
        if (c == '"') {
          watchedBegin_ = valueStart + 1;
          watchedEnd_ = p_ - 1;
        } else {
          watchedBegin_ = watchedEnd_ = nullptr;  // not a string
        }
      }
      // After a value: the end of the document, the next item or the close.
      for (;;) {
        if (depth == 0) return true;
        skipSpace();
        if (p_ == end_) return false;
        bool object = inObject[depth - 1];
        if (*p_ == ',') {
          ++p_;
          if (object && !key(depth == 1)) return false;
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

  // The top-level member whose string value findStringMember looks for: how
  // many times its key came, and the last one's content (null when it was
  // not a string). A top-level key with an escape in it is not compared.
  std::string_view watched_;
  bool watchedIsNext_ = false;
  bool topLevelKeyEscaped_ = false;
  int watchedCount_ = 0;
  const char* watchedBegin_ = nullptr;
  const char* watchedEnd_ = nullptr;

  // A member's key and its colon.
  bool key(bool topLevel) {
    skipSpace();
    const char* start = p_;
    if (p_ == end_ || *p_ != '"' || !string()) return false;
    if (topLevel && !watched_.empty()) {
      std::string_view name(start + 1, static_cast<std::size_t>(p_ - start - 2));
      topLevelKeyEscaped_ = topLevelKeyEscaped_ || name.find('\\') != std::string_view::npos;
      watchedIsNext_ = name == watched_;
    }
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
#if defined(__SSE2__)
    if (Part part = longStringPart(); part != Part::open) return part == Part::closed;
#endif
    for (;;) {
      while (p_ != end_ && *p_ != '"' && *p_ != '\\' && static_cast<unsigned char>(*p_) >= 0x20)
        ++p_;
      if (p_ == end_) return false;
      char c = *p_++;
      if (c == '"') return true;
      if (c != '\\' || p_ == end_) return false;  // a control byte, or the end
      if (!escape(*p_++)) return false;
    }
  }

  // The escape whose letter was just read.
  bool escape(char c) {
    if (c == 'u') {
      if (end_ - p_ < 4) return false;
      for (int k = 0; k < 4; ++k)
        if (!isHex(p_[k])) return false;
      // D800 to DFFF: a surrogate, whose pairing the parser checks.
      char first = static_cast<char>(p_[0] | 0x20);
      char second = static_cast<char>(p_[1] | 0x20);
      if (first == 'd' && second >= '8') return false;
      p_ += 4;
      return true;
    }
    return c == '"' || c == '\\' || c == '/' || c == 'b' || c == 'f' || c == 'n' || c == 'r' ||
           c == 't';
  }

#if defined(__SSE2__)
  // Goes through a string 64 bytes at a time while at least 64 are left,
  // with the positions of quotes, backslashes and control bytes as bit masks.
  // Each chunk starts where no backslash is pending, so which bytes are
  // escaped follows from the chunk alone: a byte right after a run of
  // backslashes of odd length. A chunk ending in backslashes is cut before
  // them. Leaves p_ after the closing quote, or where the byte-wise loop
  // takes over.
  enum class Part { closed, open, unsure };
  Part longStringPart() {
    while (end_ - p_ >= chunk::kSize) {
      std::uint64_t quotes = chunk::mask(p_, [](__m128i v) { return chunk::equals(v, '"'); });
      std::uint64_t backslashes = chunk::mask(p_, [](__m128i v) { return chunk::equals(v, '\\'); });
      std::uint64_t controls = chunk::mask(p_, chunk::control);
      int cut = chunk::cut(backslashes);
      if (cut == 0) return Part::open;  // 64 backslashes: left to the byte-wise loop
      std::uint64_t escaped = chunk::escaped(backslashes);
      std::uint64_t closing = quotes & ~escaped;
      int stop = closing ? std::countr_zero(closing) : chunk::kSize;
      std::uint64_t before = chunk::below(std::min(stop, cut));
      if (controls & before) return Part::unsure;
      // Escapes other than \" and \\ are checked one by one.
      for (std::uint64_t other = escaped & ~(quotes | backslashes) & before; other;
           other &= other - 1) {
        const char* letter = p_ + std::countr_zero(other);
        const char* saved = p_;
        p_ = letter + 1;
        bool ok = escape(*letter);
        p_ = saved;
        if (!ok) return Part::unsure;
      }
      if (stop < cut) {
        p_ += stop + 1;
        return Part::closed;
      }
      p_ += cut;
    }
    return Part::open;
  }
#endif

  const char* begin_;
  const char* p_;
  const char* end_;
};

}  // namespace

std::optional<StringMember> findStringMember(std::string_view text, std::string_view key) {
  return QuickCheck(text).stringMember(key);
}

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

JsonWriter& JsonWriter::escapedString(std::string_view content) {
  separate();
  out_.push_back('"');
  out_.append(content);
  out_.push_back('"');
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
