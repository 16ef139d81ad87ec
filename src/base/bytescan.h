// The first byte of a small set in a text, sixteen bytes a step where the
// processor has SSE2: the scans a megabyte command goes through (JSON
// strings, shell spellings) would otherwise cost a comparison or a library
// call per byte. Include it only where such a scan runs.
#pragma once

#include <cstddef>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace orv::base {

// The first index from `from` on of a byte among Chars, or below 0x20 with
// Controls, or from 0x80 on with High; s.size() when there is none. The set
// is part of the type, so that each scan's step is its own few compares.
template <bool Controls, bool High, char... Chars>
size_t FindStop(std::string_view s, size_t from) {
  const char* const p = s.data();
  const size_t n = s.size();
  size_t i = from;
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = zero;
    ((hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(Chars)))), ...);
    // As signed bytes, 0x80 and up lie below zero: one signed compare with
    // 0x20 takes the controls and the high bytes together, one with zero
    // the high bytes alone; a control alone is a byte whose saturated
    // difference with 0x1f is zero.
    if constexpr (Controls && High) {
      hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
    } else if constexpr (Controls) {
      hit = _mm_or_si128(hit, _mm_cmpeq_epi8(_mm_subs_epu8(v, _mm_set1_epi8(0x1f)), zero));
    } else if constexpr (High) {
      hit = _mm_or_si128(hit, _mm_cmplt_epi8(v, zero));
    }
    if (const int mask = _mm_movemask_epi8(hit); mask != 0) {
      return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
    }
  }
#endif
  for (; i < n; ++i) {
    const auto u = static_cast<unsigned char>(p[i]);
    if ((Controls && u < 0x20) || (High && u >= 0x80) || ((p[i] == Chars) || ...)) break;
  }
  return i;
}

}  // namespace orv::base
