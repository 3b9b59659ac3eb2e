#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/json_chunk.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define CORVAN_SPREAD_ESCAPES 1
#include <tmmintrin.h>
#endif

namespace util {
namespace {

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

}  // namespace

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

#if defined(CORVAN_SPREAD_ESCAPES)
// For each set of bytes of an 8-byte group that take a backslash before them
// (bit k for byte k): the shuffle that spreads the group over 8 + n bytes with
// a gap before each of those bytes, and the backslashes for the gaps.
struct Spread {
  alignas(16) std::array<unsigned char, 16> shuffle;
  alignas(16) std::array<unsigned char, 16> backslashes;
};
constexpr auto kSpread = [] {
  std::array<Spread, 256> table{};
  for (unsigned m = 0; m < 256; ++m) {
    Spread& s = table[m];
    unsigned j = 0;
    for (unsigned k = 0; k < 8; ++k) {
      if ((m >> k) & 1) {
        s.shuffle[j] = 0x80;  // a zero byte, filled by the backslash
        s.backslashes[j++] = '\\';
      }
      s.shuffle[j++] = static_cast<unsigned char>(k);
    }
    for (; j < 16; ++j) s.shuffle[j] = 0x80;
  }
  return table;
}();

constexpr auto kSpreadSize = [] {
  std::array<unsigned char, 256> size{};
  for (unsigned m = 0; m < 256; ++m) size[m] = static_cast<unsigned char>(8 + std::popcount(m));
  return size;
}();

// Escapes 16-byte blocks from in[i] on while a block's only bytes to escape
// are '"' and '\\', which take just a backslash before them: the usual case
// for JSON text escaped again. Each half block is spread with one shuffle.
// Stops at stepEnd, at the last whole block, or before a block that needs
// more; returns the index reached.
__attribute__((target("ssse3"))) std::size_t spreadBlocks(const char* in, std::size_t i,
                                                          std::size_t stepEnd, std::size_t n,
                                                          char*& p) {
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  while (i < stepEnd && i + 16 <= n) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    int special = specialMask(v);
    int escaped =
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)));
    if (special != escaped) break;
    if (special == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v);
      p += 16;
    } else {
      unsigned lo = static_cast<unsigned>(escaped) & 0xFF;
      unsigned hi = static_cast<unsigned>(escaped) >> 8;
      const Spread& a = kSpread[lo];
      const Spread& b = kSpread[hi];
      __m128i first =
          _mm_shuffle_epi8(v, _mm_load_si128(reinterpret_cast<const __m128i*>(a.shuffle.data())));
      first = _mm_or_si128(first,
                           _mm_load_si128(reinterpret_cast<const __m128i*>(a.backslashes.data())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), first);
      p += kSpreadSize[lo];
      __m128i second = _mm_shuffle_epi8(
          _mm_srli_si128(v, 8), _mm_load_si128(reinterpret_cast<const __m128i*>(b.shuffle.data())));
      second = _mm_or_si128(second,
                            _mm_load_si128(reinterpret_cast<const __m128i*>(b.backslashes.data())));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(p), second);
      p += kSpreadSize[hi];
    }
    i += 16;
  }
  return i;
}

bool canSpread() {
#if defined(__SSSE3__)
  return true;
#else
  static const bool supported = __builtin_cpu_supports("ssse3");
  return supported;
#endif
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
    if (needed > out.capacity()) out.reserve(needed);
  }
  // Step by step through a buffer on the stack that holds the worst case of
  // one step, appended to `out` in one piece. Blocks of 16 plain bytes are
  // copied whole; a block of ASCII with escapes in it goes byte by byte
  // through the table, without a branch per byte.
  char buf[kStepRoom];
  const char* in = s.data();
  const std::size_t n = s.size();
  std::size_t i = 0;
#if defined(CORVAN_SPREAD_ESCAPES)
  const bool spread = n >= 16 && canSpread();
#endif
  while (i < n) {
    char* p = buf;
    const std::size_t stepEnd = std::min(n, i + kStep);
#if defined(__SSE2__)
    while (i < stepEnd && i + 16 <= n) {
#if defined(CORVAN_SPREAD_ESCAPES)
      if (spread) {
        i = spreadBlocks(in, i, stepEnd, n, p);
        if (i >= stepEnd || i + 16 > n) break;
      }
#endif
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

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Writes what appendJsonStringContent writes for the character that the
// escape at content[i] (a backslash) stands for. Returns the index after the
// escape, or 0 for one that is not taken here: a surrogate, or malformed.
std::size_t reescape(std::string_view content, std::size_t i, std::string& out) {
  if (content.size() - i < 2) return 0;
  switch (content[i + 1]) {
    case '"':
    case '\\':
    case 'b':
    case 'f':
    case 'n':
    case 'r':
    case 't':
      out.append(content.data() + i, 2);
      return i + 2;
    case '/':
      out.push_back('/');
      return i + 2;
    case 'u':
      break;
    default:
      return 0;
  }
  if (content.size() - i < 6) return 0;
  char32_t cp = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    int h = hexValue(content[i + k]);
    if (h < 0) return 0;
    cp = cp * 16 + static_cast<char32_t>(h);
  }
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  if (cp < 0x80) {
    const Escape& e = kAsciiOut[cp];
    out.append(e.text.data(), e.size);
  } else if (cp == 0x2028 || cp == 0x2029) {
    out.append(cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
  return i + 6;
}

}  // namespace

// Escapes that appendJsonStringContent writes the same way (\" \\ \b \f \n \r
// \t) and plain bytes stay in one run, appended in one piece; only \/, \u
// escapes, '<', '>', '&' and bytes from 0x80 end a run. Long content is
// looked through 64 bytes at a time for those.
bool appendReescapedJsonStringContent(std::string& out, std::string_view content) {
  const std::size_t start = out.size();
  const std::size_t n = content.size();
  out.reserve(start + n + n / 8 + 64);
  std::size_t run = 0;  // where the bytes taken as they are begin
  std::size_t i = 0;
  auto flush = [&](std::size_t to) { out.append(content.data() + run, to - run); };
  // Takes the byte, UTF-8 sequence or escape at i; false for an escape not
  // taken here.
  auto take = [&]() {
    auto c = static_cast<unsigned char>(content[i]);
    if (c == '\\') {
      if (i + 1 >= n) return false;
      char letter = content[i + 1];
      if (letter != '/' && letter != 'u') {
        i += 2;  // written the same way
        return true;
      }
      flush(i);
      std::size_t next = reescape(content, i, out);
      if (next == 0) return false;
      i = run = next;
      return true;
    }
    if (c >= 0x80) {
      char32_t cp = 0;
      std::size_t len = utf8SequenceLength(content, i, cp);
      if (len != 0 && cp != 0x2028 && cp != 0x2029) {
        i += len;  // valid UTF-8 is written as it is
        return true;
      }
    } else if (c != '<' && c != '>' && c != '&') {
      ++i;
      return true;
    }
    flush(i);
    char buf[8];
    char* p = buf;
    i = run = writeSpecial(content, i, p);
    out.append(buf, static_cast<std::size_t>(p - buf));
    return true;
  };
  while (i < n) {
#if defined(__SSE2__)
    if (n - i >= static_cast<std::size_t>(chunk::kSize)) {
      const char* p = content.data() + i;
      std::uint64_t backslashes = chunk::mask(p, [](__m128i v) { return chunk::equals(v, '\\'); });
      int cut = chunk::cut(backslashes);
      if (cut > 0) {
        std::uint64_t escaped = chunk::escaped(backslashes);
        std::uint64_t letters = escaped & chunk::mask(p, [](__m128i v) {
                                  return _mm_or_si128(chunk::equals(v, '/'), chunk::equals(v, 'u'));
                                });
        std::uint64_t raw = chunk::mask(p, [](__m128i v) {
          __m128i hit = _mm_or_si128(chunk::equals(v, '<'), chunk::equals(v, '>'));
          hit = _mm_or_si128(hit, chunk::equals(v, '&'));
          return _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_setzero_si128()));
        });
        // An escape is found by its letter and taken from its backslash. The
        // bytes between the places found stay in the run.
        const std::size_t base = i;
        for (std::uint64_t hits = ((letters >> 1) | (raw & ~escaped)) & chunk::below(cut); hits;
             hits &= hits - 1) {
          std::size_t at = base + static_cast<std::size_t>(std::countr_zero(hits));
          if (at < i) continue;  // within what was just taken
          i = at;
          if (!take()) {
            out.resize(start);
            return false;
          }
        }
        i = std::max(i, base + static_cast<std::size_t>(cut));
        continue;
      }
    }
#endif
    if (!take()) {
      out.resize(start);
      return false;
    }
  }
  flush(n);
  return true;
}

}  // namespace util
