#pragma once

// 64 bytes of JSON string content at a time, as bit masks (bit k for byte k).
// Shared by the quick check of JSON text and the re-escaping of strings.

#if defined(__SSE2__)
#include <emmintrin.h>

#include <bit>
#include <cstdint>

namespace util::chunk {

inline constexpr int kSize = 64;

// Bit k set where `hit` marks byte k of the 64 bytes at p.
template <typename Hit>
std::uint64_t mask(const char* p, Hit hit) {
  std::uint64_t bits = 0;
  for (int k = 0; k < 4; ++k) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    bits |= static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(hit(v))))
            << (16 * k);
  }
  return bits;
}

inline __m128i equals(__m128i v, char c) {
  return _mm_cmpeq_epi8(v, _mm_set1_epi8(c));
}

// Bytes below 0x20.
inline __m128i control(__m128i v) {
  return _mm_cmpeq_epi8(_mm_max_epu8(v, _mm_set1_epi8(0x1F)), _mm_set1_epi8(0x1F));
}

// Where a chunk is cut so that the next one starts with no backslash pending:
// before a run of backslashes at its end. 0 when it is all backslashes.
inline int cut(std::uint64_t backslashes) {
  return backslashes >> 63 ? kSize - std::countl_one(backslashes) : kSize;
}

// The escaped bytes of a chunk that starts with no backslash pending: each
// byte right after a run of backslashes of odd length. Bytes from the cut on
// are not meaningful.
inline std::uint64_t escaped(std::uint64_t backslashes) {
  constexpr std::uint64_t kEven = 0x5555555555555555ULL;
  if (!backslashes) return 0;
  std::uint64_t starts = backslashes & ~(backslashes << 1);
  std::uint64_t evenEnds = (backslashes + (starts & kEven)) & ~backslashes;
  std::uint64_t oddEnds = (backslashes + (starts & ~kEven)) & ~backslashes;
  return (evenEnds & ~kEven) | (oddEnds & kEven);
}

// The bits below position n.
inline std::uint64_t below(int n) {
  return n >= kSize ? ~std::uint64_t{0} : (std::uint64_t{1} << n) - 1;
}

}  // namespace util::chunk
#endif
