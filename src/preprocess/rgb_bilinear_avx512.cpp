// The bilinear frame kernel with AVX-512 (this file is compiled for AVX-512
// F, BW and VBMI; the dispatcher runs it only where the processor has them).
// Eight output pixels per register, one channel at a time, with the double
// operations of the one-pixel form in the same order.
#include <immintrin.h>

#include <algorithm>

#include "preprocess/frame_access.h"
#include "preprocess/frame_kernels.h"

// GCC 12 reports the undefined parts inside its own extract and cast
// intrinsics as maybe-uninitialized; no lane read here is undefined.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace etg::kernels {
namespace {

// The window of a column group in one source row: up to 128 bytes of the
// raw row (and the previous frame's maximum), masked columns as the fill.
struct Window {
  __m512i low, high;
};

template <bool kPrevious, bool kMask, bool kWide>
inline Window load_window(const uint8_t* frame, const uint8_t* previous, uint64_t row,
                          const BilinearColumnGroup& g, __m512i fill) {
  if (kMask && row == kNearestMaskedRow) return {fill, fill};
  const uint64_t at = row + g.byte_offset;
  Window w{_mm512_maskz_loadu_epi8(g.load_mask[0], frame + at), _mm512_setzero_si512()};
  if constexpr (kWide) w.high = _mm512_maskz_loadu_epi8(g.load_mask[1], frame + at + 64);
  if constexpr (kPrevious) {
    w.low = _mm512_max_epu8(w.low, _mm512_maskz_loadu_epi8(g.load_mask[0], previous + at));
    if constexpr (kWide) {
      w.high =
          _mm512_max_epu8(w.high, _mm512_maskz_loadu_epi8(g.load_mask[1], previous + at + 64));
    }
  }
  if constexpr (kMask) {
    w.low = _mm512_mask_mov_epi8(w.low, g.fill_mask[0], fill);
    if constexpr (kWide) w.high = _mm512_mask_mov_epi8(w.high, g.fill_mask[1], fill);
  }
  return w;
}

// One channel of one tap of the eight pixels as doubles: each picked byte
// lands in the low byte of a 64-bit lane whose upper bytes the picks hold as
// the pattern of 2^52, which is then subtracted exactly.
template <bool kWide>
inline __m512d pick(const Window& w, __m512i picks) {
  constexpr __mmask64 kLowBytes = 0x0101010101010101ULL;
  const __m512i biased =
      _mm512_mask2_permutex2var_epi8(w.low, picks, kLowBytes, kWide ? w.high : w.low);
  return _mm512_sub_pd(_mm512_castsi512_pd(biased), _mm512_set1_pd(4503599627370496.0));
}

// round_to_byte for the values bilinear makes, all in [0, 255.5): the sum
// v + 0.5 rounded toward zero keeps floor(v + 0.5), which is v rounded with
// halves up, and nothing reaches 256 to clamp.
inline __m256i round_lanes(__m512d v) {
  const __m512d shifted =
      _mm512_add_round_pd(v, _mm512_set1_pd(0.5), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return _mm512_cvtt_roundpd_epi32(shifted, _MM_FROUND_NO_EXC);
}

// Eight pixels R | G << 8 | B << 16 | 0 << 24 to their 24 RGB bytes.
alignas(64) constexpr uint8_t kRgbBytes[64] = {0,  1,  2,  4,  5,  6,  8,  9,  10, 12, 13, 14,
                                               16, 17, 18, 20, 21, 22, 24, 25, 26, 28, 29, 30};

// The frame's bytes from the first the taps read to the last, one load per
// cache line in one sweep before the pixels: the loads keep many misses in
// flight and the sweep runs in address order, which the hardware streams,
// while the kernel's own window loads of a cold frame would wait on memory
// one row at a time. Rows the taps skip are read too: skipping them costs
// more than it saves.
inline void touch_rows_read(const PreprocessPlan& plan, const uint8_t* frame,
                            const uint8_t* previous) {
  uint64_t first = ~uint64_t{0};
  uint64_t last = 0;
  for (const uint64_t row : plan.bilinear_row_offset) {
    if (row == kNearestMaskedRow) continue;
    first = std::min(first, row);
    last = std::max(last, row);
  }
  if (first > last) return;
  touch_span(frame, previous, first + plan.bilinear_col_offset.front(),
             last + plan.bilinear_col_offset.back() + 2);
}

// The three rounded channels of a group's eight pixels to the output bytes.
template <uint64_t kChannels>
inline void store_group(const __m256i* q, const BilinearColumnGroup& g, uint8_t* dst) {
  if constexpr (kChannels == 1) {
    // 77 R + 29 B and 150 G by pairwise 16-bit multiply-adds.
    const __m256i red_blue = _mm256_or_si256(q[0], _mm256_slli_epi32(q[2], 16));
    const __m256i sum = _mm256_add_epi32(
        _mm256_add_epi32(_mm256_madd_epi16(red_blue, _mm256_set1_epi32(77 | 29 << 16)),
                         _mm256_madd_epi16(q[1], _mm256_set1_epi32(150))),
        _mm256_set1_epi32(128));
    const __m128i gray = _mm512_cvtepi32_epi8(_mm512_zextsi256_si512(_mm256_srli_epi32(sum, 8)));
    if (g.lanes == kBilinearGroupLanes) {
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst), gray);
    } else {
      _mm512_mask_storeu_epi8(dst, (uint64_t{1} << g.lanes) - 1, _mm512_castsi128_si512(gray));
    }
  } else {
    const __m256i packed = _mm256_or_si256(
        q[0], _mm256_or_si256(_mm256_slli_epi32(q[1], 8), _mm256_slli_epi32(q[2], 16)));
    const __m512i rgb =
        _mm512_permutexvar_epi8(_mm512_load_si512(kRgbBytes), _mm512_zextsi256_si512(packed));
    if (g.lanes == kBilinearGroupLanes) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), _mm512_castsi512_si128(rgb));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + 16), _mm512_extracti32x4_epi32(rgb, 1));
    } else {
      _mm512_mask_storeu_epi8(dst, (uint64_t{1} << (3 * g.lanes)) - 1, rgb);
    }
  }
}

// One output row's source rows and weight.
struct RowTaps {
  uint64_t lo, hi;
  __m512d wy, one_minus_wy;
};

template <uint64_t kChannels, bool kPrevious, bool kMask, bool kWide>
struct BilinearAvx512 {
  // kRows output rows (one or two) group by group: two rows share the
  // group's picks and weights, and their independent sums keep more of the
  // processor's units busy.
  template <int kRows>
  static void rows(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out,
                   uint64_t row) {
    const uint64_t row_stride = plan.out_width * kChannels;
    const __m512i fill = _mm512_set1_epi8(static_cast<char>(plan.crop_fill));
    RowTaps taps[kRows];
    for (int k = 0; k < kRows; ++k) {
      taps[k].lo = plan.bilinear_row_offset[2 * (row + k)];
      taps[k].hi = plan.bilinear_row_offset[2 * (row + k) + 1];
      taps[k].wy = _mm512_set1_pd(plan.bilinear_rows[row + k].frac);
      taps[k].one_minus_wy = _mm512_sub_pd(_mm512_set1_pd(1.0), taps[k].wy);
    }
    for (const BilinearColumnGroup& g : plan.bilinear_groups) {
      Window lo[kRows], hi[kRows];
      for (int k = 0; k < kRows; ++k) {
        lo[k] = load_window<kPrevious, kMask, kWide>(f, p, taps[k].lo, g, fill);
        hi[k] = load_window<kPrevious, kMask, kWide>(f, p, taps[k].hi, g, fill);
      }
      const __m512d wx = _mm512_load_pd(g.wx.data());
      const __m512d one_minus_wx = _mm512_load_pd(g.one_minus_wx.data());
      __m256i q[kRows][3];
      for (int c = 0; c < 3; ++c) {
        const __m512i lo_picks = _mm512_load_si512(g.picks[2 * c].data());
        const __m512i hi_picks = _mm512_load_si512(g.picks[2 * c + 1].data());
        for (int k = 0; k < kRows; ++k) {
          const __m512d o = pick<kWide>(lo[k], lo_picks);
          const __m512d r = pick<kWide>(lo[k], hi_picks);
          const __m512d t = pick<kWide>(hi[k], lo_picks);
          const __m512d u = pick<kWide>(hi[k], hi_picks);
          const __m512d upper =
              _mm512_mul_pd(_mm512_add_pd(_mm512_mul_pd(o, one_minus_wx), _mm512_mul_pd(r, wx)),
                            taps[k].one_minus_wy);
          const __m512d lower = _mm512_mul_pd(
              _mm512_add_pd(_mm512_mul_pd(t, one_minus_wx), _mm512_mul_pd(u, wx)), taps[k].wy);
          q[k][c] = round_lanes(_mm512_add_pd(upper, lower));
        }
      }
      for (int k = 0; k < kRows; ++k) {
        uint8_t* dst = out + (row + k) * row_stride + uint64_t{g.first_col} * kChannels;
        store_group<kChannels>(q[k], g, dst);
      }
    }
  }

  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out) {
    touch_rows_read(plan, f, p);
    uint64_t row = 0;
    for (; row + 2 <= plan.out_height; row += 2) rows<2>(plan, f, p, out, row);
    if (row < plan.out_height) rows<1>(plan, f, p, out, row);
  }
};

template <uint64_t kChannels, bool kPrevious, bool kMask>
using BilinearNarrow = BilinearAvx512<kChannels, kPrevious, kMask, false>;
template <uint64_t kChannels, bool kPrevious, bool kMask>
using BilinearWide = BilinearAvx512<kChannels, kPrevious, kMask, true>;

}  // namespace

const FrameKernels kBilinearAvx512 = make_frame_kernels<BilinearNarrow>();
const FrameKernels kBilinearAvx512Wide = make_frame_kernels<BilinearWide>();

}  // namespace etg::kernels
