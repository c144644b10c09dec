// Gray conversion of eight packed pixels with AVX2, for the units compiled
// for it. In an unnamed namespace, so each unit keeps its own copy.
#pragma once

#include <immintrin.h>

namespace etg::kernels {
namespace {

// Eight pixels R | G << 8 | B << 16 | junk << 24 to their gray bytes (the low
// eight bytes): (77 R + 29 B) and 150 G by pairwise multiply-adds.
inline __m128i gray_of_eight(__m256i v) {
  const __m256i low = _mm256_set1_epi32(0x00FF00FF);
  const __m256i rb = _mm256_and_si256(v, low);
  const __m256i g = _mm256_and_si256(_mm256_srli_epi32(v, 8), _mm256_set1_epi32(0xFF));
  const __m256i sum = _mm256_add_epi32(_mm256_madd_epi16(rb, _mm256_set1_epi32(77 | 29 << 16)),
                                       _mm256_madd_epi16(g, _mm256_set1_epi32(150)));
  const __m256i gray = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(128)), 8);
  const __m256i bytes = _mm256_shuffle_epi8(
      gray, _mm256_broadcastsi128_si256(_mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1,
                                                      -1, -1, -1, -1)));
  return _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes), _mm256_extracti128_si256(bytes, 1));
}

}  // namespace
}  // namespace etg::kernels
