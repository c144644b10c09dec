// The separable area kernels with AVX-512 (BW for the row sums, VBMI for the
// palette lookups); this file is compiled for them, and the dispatcher runs
// it only where the processor has both. The rest is the AVX2 kernel's.
#include "preprocess/area_separable_avx2_ops.h"

// GCC 12 reports the undefined upper half inside its own 256-to-512-bit
// insert intrinsics as maybe-uninitialized; every lane is written here.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace etg::separable {
namespace {

// Byte shuffles that interleave three 64-byte planes into 192 RGB bytes:
// output byte j of vector v takes plane byte (64 v + j) / 3 of channel
// (64 v + j) % 3; R and G first, then B into its lanes.
struct InterleaveControls {
  alignas(64) uint8_t red_green[3][64];
  alignas(64) uint8_t blue[3][64];
  uint64_t blue_lanes[3];
};

InterleaveControls make_interleave_controls() {
  InterleaveControls c{};
  for (int v = 0; v < 3; ++v) {
    for (int j = 0; j < 64; ++j) {
      const int byte = 64 * v + j;
      const int pixel = byte / 3, channel = byte % 3;
      c.red_green[v][j] = static_cast<uint8_t>(channel == 1 ? 64 + pixel : pixel);
      c.blue[v][j] = static_cast<uint8_t>(pixel);
      if (channel == 2) c.blue_lanes[v] |= uint64_t{1} << j;
    }
  }
  return c;
}

struct Avx512Ops : Avx2Ops {
  // Sixty-four indices per step (the last step masked): each channel plane
  // by two 128-entry byte lookups chosen by the index's top bit, then
  // interleaved.
  static void expand_colours(const uint8_t* index, const uint32_t*, const uint8_t* planes,
                             uint64_t n, uint8_t* out) {
    static const InterleaveControls controls = make_interleave_controls();
    __m512i table[3][4];
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < 4; ++k) table[c][k] = _mm512_loadu_si512(planes + 256 * c + 64 * k);
    }
    __m512i red_green[3], blue[3];
    for (int v = 0; v < 3; ++v) {
      red_green[v] = _mm512_load_si512(controls.red_green[v]);
      blue[v] = _mm512_load_si512(controls.blue[v]);
    }
    const auto expand = [&](__m512i i, uint8_t* dst, uint64_t bytes) {
      const __mmask64 high = _mm512_movepi8_mask(i);
      __m512i plane[3];
      for (int c = 0; c < 3; ++c) {
        const __m512i lo = _mm512_permutex2var_epi8(table[c][0], i, table[c][1]);
        const __m512i hi = _mm512_permutex2var_epi8(table[c][2], i, table[c][3]);
        plane[c] = _mm512_mask_blend_epi8(high, lo, hi);
      }
      for (uint64_t v = 0; v < 3; ++v) {
        const __m512i rg = _mm512_permutex2var_epi8(plane[0], red_green[v], plane[1]);
        const __m512i rgb =
            _mm512_mask_permutexvar_epi8(rg, controls.blue_lanes[v], blue[v], plane[2]);
        if (bytes >= 64 * (v + 1)) {
          _mm512_storeu_si512(dst + 64 * v, rgb);
        } else if (bytes > 64 * v) {
          // The last pixels: only their bytes are written.
          _mm512_mask_storeu_epi8(dst + 64 * v, (uint64_t{1} << (bytes - 64 * v)) - 1, rgb);
        }
      }
    };
    uint64_t x = 0;
    for (; x + 64 <= n; x += 64) expand(_mm512_loadu_si512(index + x), out + 3 * x, 192);
    if (x < n) {
      const __mmask64 rest = (uint64_t{1} << (n - x)) - 1;
      expand(_mm512_maskz_loadu_epi8(rest, index + x), out + 3 * x, 3 * (n - x));
    }
  }

  // Sixteen-bit sums, 32 bytes per step.
  template <bool kPrevious>
  static void weigh_row(const uint8_t* f, const uint8_t* p, uint64_t n, uint32_t weight,
                        uint16_t* sums, bool first) {
    const __m512i w = _mm512_set1_epi16(static_cast<short>(weight));
    uint64_t j = 0;
    for (; j + 32 <= n; j += 32) {
      __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(f + j));
      if constexpr (kPrevious) {
        bytes = _mm256_max_epu8(bytes, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j)));
      }
      const __m512i product = _mm512_mullo_epi16(_mm512_cvtepu8_epi16(bytes), w);
      uint16_t* dst = sums + j;
      _mm512_storeu_si512(dst, first ? product : _mm512_add_epi16(_mm512_loadu_si512(dst), product));
    }
    Avx2Ops::weigh_row<kPrevious>(f + j, kPrevious ? p + j : nullptr, n - j, weight, sums + j,
                                  first);
  }

  template <bool kPrevious>
  static void weigh_row(const uint8_t* f, const uint8_t* p, uint64_t n, uint32_t weight,
                        uint32_t* sums, bool first) {
    Avx2Ops::weigh_row<kPrevious>(f, p, n, weight, sums, first);
  }

  // The rounding of Avx2Ops::round_narrow, 32 lanes per register: the
  // compares give the carry and tie lanes as masks, the tie mask is the word.
  static bool round_narrow(const uint32_t* sums, uint64_t lanes, const AreaSeparable& sep,
                           uint8_t* rounded, uint32_t* tie_words) {
    const __m512i half = _mm512_set1_epi16(static_cast<short>(sep.divisor / 2));
    const __m512i multiplier = _mm512_set1_epi16(static_cast<short>(sep.divide_multiplier));
    const __m512i divisor = _mm512_set1_epi16(static_cast<short>(sep.divisor));
    const __m512i below = _mm512_set1_epi16(static_cast<short>(sep.divisor - 1));
    const __m512i one = _mm512_set1_epi16(1);
    const bool even = (sep.divisor & 1) == 0;
    // packus works within 128-bit lanes; this puts the quarters back in order.
    const __m512i order = _mm512_setr_epi64(0, 2, 4, 6, 1, 3, 5, 7);
    uint32_t any = 0;
    for (uint64_t j = 0; j < lanes; j += 32) {
      const __m512i s = _mm512_permutexvar_epi64(
          order, _mm512_packus_epi32(_mm512_loadu_si512(sums + j), _mm512_loadu_si512(sums + j + 16)));
      const __m512i n = _mm512_add_epi16(s, half);
      __m512i q = _mm512_mulhi_epu16(n, multiplier);
      __m512i r = _mm512_sub_epi16(n, _mm512_mullo_epi16(q, divisor));
      const __mmask32 over = _mm512_cmpgt_epu16_mask(r, below);
      q = _mm512_mask_add_epi16(q, over, q, one);
      r = _mm512_mask_sub_epi16(r, over, r, divisor);
      const uint32_t bits = even ? _mm512_cmpeq_epi16_mask(r, _mm512_setzero_si512()) : 0;
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rounded + j), _mm512_cvtepi16_epi8(q));
      tie_words[j / 32] = bits;
      any |= bits;
    }
    return any != 0;
  }

  using Avx2Ops::sum_columns;  // 32-bit row sums

  // The paired columns four at a time (one per 128-bit lane); the AVX2 loop
  // takes the rest.
  static void sum_columns(const uint16_t* row_sums, const AreaSeparable& sep, uint64_t ow,
                          uint32_t* sums) {
    if (!sep.paired_columns) return Avx2Ops::sum_columns(row_sums, sep, ow, sums);
    const uint64_t taps = sep.column_taps;
    const uint32_t* offset = sep.column_offset.data();
    const __m256i* weights = reinterpret_cast<const __m256i*>(sep.column_pairs.data());
    alignas(64) static constexpr int8_t kOrder[64] = {
        0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1,
        0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1,
        0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1,
        0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1};
    const __m512i order = _mm512_load_si512(kOrder);
    const auto four = [&](uint64_t c, uint64_t skip) {
      const auto at = [&](uint64_t k) {
        return _mm_loadu_si128(
            reinterpret_cast<const __m128i*>(row_sums + offset[(c + k) * taps] + skip));
      };
      const __m256i low = _mm256_inserti128_si256(_mm256_castsi128_si256(at(0)), at(1), 1);
      const __m256i high = _mm256_inserti128_si256(_mm256_castsi128_si256(at(2)), at(3), 1);
      return _mm512_shuffle_epi8(_mm512_inserti64x4(_mm512_zextsi256_si512(low), high, 1), order);
    };
    const uint64_t groups = sep.column_groups;
    // Group g's weights of columns c .. c + 3 (two pairs).
    const auto both = [&](uint64_t c, uint64_t g) {
      return _mm512_inserti64x4(
          _mm512_zextsi256_si512(_mm256_loadu_si256(weights + groups * (c / 2) + g)),
          _mm256_loadu_si256(weights + groups * (c / 2 + 1) + g), 1);
    };
    const uint16_t* quad_picks =
        sep.column_quad_picks.empty() ? nullptr : sep.column_quad_picks.data();
    uint64_t c = 0;
    for (; c + 4 <= ow; c += 4) {
      __m512i acc = _mm512_setzero_si512();
      if (quad_picks != nullptr) {
        // The 64 row sums from the quad's first tap on, picked per group.
        const uint16_t* from = row_sums + offset[c * taps];
        const __m512i low = _mm512_loadu_si512(from);
        const __m512i high = _mm512_loadu_si512(from + 32);
        for (uint64_t g = 0; g < groups; ++g) {
          const __m512i picks = _mm512_loadu_si512(quad_picks + 32 * ((c / 4) * groups + g));
          acc = _mm512_add_epi32(
              acc, _mm512_madd_epi16(_mm512_permutex2var_epi16(low, picks, high), both(c, g)));
        }
      } else {
        for (uint64_t g = 0; g < groups; ++g) {
          acc = _mm512_add_epi32(acc, _mm512_madd_epi16(four(c, 6 * g), both(c, g)));
        }
      }
      for (int k = 0; k < 4; ++k) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * (c + k)),
                         _mm512_extracti32x4_epi32(acc, k));
      }
    }
    // The rest (fewer than four columns) from an even column on.
    const uint64_t done = c;
    if (done < ow) {
      Avx2Ops::sum_paired_columns_from(row_sums, sep, done, ow, sums);
    } else {
      sums[3 * ow] = 0;  // the spare lane of the last column
    }
  }
};

}  // namespace

const Kernels kAvx512 = make_kernels<Avx512Ops>();

}  // namespace etg::separable
