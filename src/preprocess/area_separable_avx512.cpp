// The separable area kernels with AVX-512 (BW for the row sums, VBMI for the
// palette lookups); this file is compiled for them, and the dispatcher runs
// it only where the processor has both. The rest is the AVX2 kernel's.
#include "preprocess/area_separable_avx2_ops.h"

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
  // Sixty-four indices per step: each channel plane by two 128-entry byte
  // lookups chosen by the index's top bit, then interleaved.
  static void expand_colours(const uint8_t* index, const uint32_t* colours,
                             const uint8_t* planes, uint64_t n, uint8_t* out) {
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
    uint64_t x = 0;
    for (; x + 64 <= n; x += 64) {
      const __m512i i = _mm512_loadu_si512(index + x);
      const __mmask64 high = _mm512_movepi8_mask(i);
      __m512i plane[3];
      for (int c = 0; c < 3; ++c) {
        const __m512i lo = _mm512_permutex2var_epi8(table[c][0], i, table[c][1]);
        const __m512i hi = _mm512_permutex2var_epi8(table[c][2], i, table[c][3]);
        plane[c] = _mm512_mask_blend_epi8(high, lo, hi);
      }
      for (int v = 0; v < 3; ++v) {
        const __m512i rg = _mm512_permutex2var_epi8(plane[0], red_green[v], plane[1]);
        const __m512i rgb =
            _mm512_mask_permutexvar_epi8(rg, controls.blue_lanes[v], blue[v], plane[2]);
        _mm512_storeu_si512(out + 3 * x + 64 * v, rgb);
      }
    }
    ScalarOps::expand_colours(index + x, colours, planes, n - x, out + 3 * x);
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
};

}  // namespace

const Kernels kAvx512 = make_kernels<Avx512Ops>();

}  // namespace etg::separable
