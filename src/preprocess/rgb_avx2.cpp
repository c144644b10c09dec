// The nearest and bilinear frame kernels with AVX2 (this file is compiled
// with -mavx2; the dispatcher runs them only where the processor has it).
#include <immintrin.h>

#include <algorithm>

#include "preprocess/frame_access.h"
#include "preprocess/frame_kernels.h"
#include "preprocess/gray_avx2.h"

namespace etg::kernels {
namespace {

// Resizes RGB frames by nearest and bilinear sampling with AVX2, optionally taking the bytewise
// maximum with a previous frame and optionally converting to gray. The plan's byte offsets drive
// both kernels: four-byte loads fetch a pixel plus one spare byte, the maximum is taken on raw
// bytes before blending or gray conversion, and the result is stored packed. Wide loops run only
// where that spare byte stays inside the frame. Remaining columns and rows go through one-pixel
// code that must give the same bytes, and the two tables at the end expose the kernels.
template <bool kPrevious>
inline __m256i eight_pixels(const uint8_t* fr, const uint8_t* pr, const uint64_t* o) {
  __m256i v = _mm256_setr_epi32(load_u32(fr + o[0]), load_u32(fr + o[1]), load_u32(fr + o[2]),
                                load_u32(fr + o[3]), load_u32(fr + o[4]), load_u32(fr + o[5]),
                                load_u32(fr + o[6]), load_u32(fr + o[7]));
  if constexpr (kPrevious) {
    // The maximum is per unsigned byte, so each channel is compared on its own. pr is dereferenced
    // only here, which is why callers may pass null when kPrevious is false.
    v = _mm256_max_epu8(v, _mm256_setr_epi32(load_u32(pr + o[0]), load_u32(pr + o[1]),
                                              load_u32(pr + o[2]), load_u32(pr + o[3]),
                                              load_u32(pr + o[4]), load_u32(pr + o[5]),
                                              load_u32(pr + o[6]), load_u32(pr + o[7])));
  }
  return v;
}

// A gather of four-byte loads by the plan's column offsets, eight pixels at
// a time, with the maximum and the gray conversion in the same registers.
template <uint64_t kChannels, bool kPrevious, bool kMask>
struct NearestAvx2 {
  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out,
                  const FrameAhead& ahead) {
    const uint64_t* columns = plan.nearest_col_offset.data();
    const uint64_t row_bytes = plan.raw_width * 3;
    // For a 240x320 frame row_bytes is 960 and frame_bytes 230400. The last raw row starts at
    // 229440 and ends exactly at 230400, so it fails the wide_loads test below and is read three
    // bytes at a time.
    const uint64_t frame_bytes = plan.raw_height * row_bytes;
    const uint64_t oh = plan.out_height;
    // The byte shuffle works within each 128-bit half, so each half packs its own four pixels into
    // 12 bytes and zeroes the other 4.
    const __m256i pack = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
    // The callback gets the output row r, the byte offset of its raw row, and the columns [begin,
    // end) to sample. dst is indexed by absolute column, not relative to begin.
    nearest_rows<kChannels, kMask>(plan, f, p, out, ahead, [&](uint64_t r, uint64_t row, uint64_t begin,
                                                  uint64_t end, uint8_t* dst) {
      const uint8_t* fr = f + row;
      const uint8_t* pr = kPrevious ? p + row : nullptr;
      uint64_t c = begin;
      // The spare fourth byte of a load must lie inside the frame, and the
      // four bytes an RGB store writes past its pixels inside the output
      // (they belong to later pixels, written afterwards).
      const bool wide_loads = row + row_bytes < frame_bytes;
      // Gray stores are exactly eight bytes and need no margin. On the last output row an RGB
      // block must leave two pixels, 6 bytes, to cover its 4 spilled bytes. With end = 80, a block
      // at column 72 would write bytes 216 to 243 of a 240-byte row, so the limit of 78 leaves
      // columns 72 to 79 to the scalar loop.
      const uint64_t vector_end = kChannels == 1 || r + 1 < oh ? end : (end >= 2 ? end - 2 : 0);
      for (; wide_loads && c + 8 <= vector_end; c += 8) {
        const __m256i v = eight_pixels<kPrevious>(fr, pr, columns + c);
        if constexpr (kChannels == 1) {
          _mm_storel_epi64(reinterpret_cast<__m128i*>(dst + c), gray_of_eight(v));
        } else {
          const __m256i rgb = _mm256_shuffle_epi8(v, pack);
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * c), _mm256_castsi256_si128(rgb));
          // This store starts at byte 12 to overwrite the four zero bytes that end the first one,
          // so the two must stay in this order.
          _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 3 * c + 12),
                           _mm256_extracti128_si256(rgb, 1));
        }
      }
      // Finishes the columns left by the vector loop, or the whole row when wide_loads is false,
      // reading exactly three bytes per pixel.
      for (; c < end; ++c) {
        const uint64_t o = columns[c];
        uint32_t v[3];
        for (int k = 0; k < 3; ++k) v[k] = kPrevious ? max_byte(fr[o + k], pr[o + k]) : fr[o + k];
        store_pixel<kChannels>(dst + c * kChannels, pack_rgb(v[0], v[1], v[2]));
      }
    });
  }
};

// Source pixel (y, x) as four double lanes R, G, B and one unused.
template <bool kPrevious, bool kMask>
inline __m256d sample_lanes(const PreprocessPlan& plan, const uint8_t* frame,
                            const uint8_t* previous, uint64_t wide_limit, uint64_t y, uint64_t x) {
  const uint64_t pixel = kMask ? raw_pixel_index(plan, y, x) : cropped_pixel_index(plan, y, x);
  // A masked tap has no source pixel, so this test must come before any load. The fill value then
  // takes part in the blend like an ordinary sample.
  if (kMask && pixel == kNoPixel) return _mm256_set1_pd(static_cast<double>(plan.crop_fill));
  if (__builtin_expect(pixel < wide_limit, 1)) {
    __m128i bytes = _mm_cvtsi32_si128(load_u32(frame + 3 * pixel));
    if constexpr (kPrevious) {
      bytes = _mm_max_epu8(bytes, _mm_cvtsi32_si128(load_u32(previous + 3 * pixel)));
    }
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes));
  }
  uint32_t rgb[3];
  read_pixel<kPrevious>(frame, previous, pixel, rgb);
  // Only the three channel bytes were read; the zero just fills the unused lane.
  return _mm256_setr_pd(rgb[0], rgb[1], rgb[2], 0.0);
}

// Four source pixels R | G << 8 | B << 16 | junk << 24 by byte offsets from
// one raw row (stride 2 through the lo, hi offset pairs).
template <bool kPrevious>
inline __m128i four_pixels(const uint8_t* fr, const uint8_t* pr, const uint64_t* o) {
  // Passing o selects the lo taps of four columns, and passing o + 1 selects their hi taps.
  __m128i v = _mm_setr_epi32(load_u32(fr + o[0]), load_u32(fr + o[2]), load_u32(fr + o[4]),
                             load_u32(fr + o[6]));
  if constexpr (kPrevious) {
    v = _mm_max_epu8(v, _mm_setr_epi32(load_u32(pr + o[0]), load_u32(pr + o[2]),
                                       load_u32(pr + o[4]), load_u32(pr + o[6])));
  }
  return v;
}

// A shift of 0, 8 or 16 selects R, G or B, and the 0xFF mask removes the higher channels and the
// junk byte. For a pixel 0x2A1E0A, shift 8 leaves 0x1E, so the lane becomes 30.0.
inline __m256d channel_lanes(__m128i pixels, int shift) {
  return _mm256_cvtepi32_pd(
      _mm_and_si128(_mm_srl_epi32(pixels, _mm_cvtsi32_si128(shift)), _mm_set1_epi32(0xFF)));
}

// Halves away from zero through trunc and the exact fraction, then clamped:
// the rounding of round_to_byte for the non-negative values bilinear makes.
inline __m128i round_lanes(__m256d v) {
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // The comparison mask ANDed with 1.0 gives 1.0 or 0.0 to add. So 2.5 becomes 3, where
  // round-to-even would give 2. Adding 0.5 before truncating would instead turn
  // 0.49999999999999994 into 1.
  const __m256d up =
      _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, whole), _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
  const __m256d rounded = _mm256_min_pd(
      _mm256_max_pd(_mm256_add_pd(whole, up), _mm256_setzero_pd()), _mm256_set1_pd(255.0));
  return _mm256_cvttpd_epi32(rounded);
}

// The bilinear frame. Four output pixels per register, one channel at a time,
// with the same double operations in the same order as the scalar loop;
// pixels near masked taps or the frame's last row take the one-pixel form,
// the three channels in double lanes.
template <uint64_t kChannels, bool kPrevious, bool kMask>
struct BilinearAvx2 {
  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out) {
    const uint64_t wide = wide_load_limit(plan);
    const uint64_t row_bytes = plan.raw_width * 3;
    const uint64_t frame_bytes = plan.raw_height * row_bytes;
    const uint64_t ow = plan.out_width;
    const uint64_t* col_offset = plan.bilinear_col_offset.data();
    const uint8_t* col_masked = plan.bilinear_col_masked.data();
    const __m256d one = _mm256_set1_pd(1.0);
    touch_bilinear_rows(plan, f, p);
    // Requests the first kPrefetchRows rows up front; the loop below then asks for one further row
    // per iteration, staying that distance ahead.
    for (uint64_t r = 0; r < kPrefetchRows; ++r) prefetch_bilinear_rows(plan, f, p, r);
    for (uint64_t row = 0; row < plan.out_height; ++row) {
      prefetch_bilinear_rows(plan, f, p, row + kPrefetchRows);
      const BilinearTap& ty = plan.bilinear_rows[row];
      const __m256d wy = _mm256_set1_pd(ty.frac);
      const __m256d one_minus_wy = _mm256_sub_pd(one, wy);
      // Computes one output column from tap indices instead of byte offsets, so it also copes with
      // masked taps and the frame's end. Its lanes are channels, whereas the four-column loop's
      // lanes are columns.
      const auto pixel = [&](uint64_t col) {
        const BilinearTap& tx = plan.bilinear_cols[col];
        const __m256d wx = _mm256_set1_pd(tx.frac);
        const __m256d one_minus_wx = _mm256_sub_pd(one, wx);
        const __m256d o = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.lo, tx.lo);
        const __m256d r = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.lo, tx.hi);
        const __m256d t = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.hi, tx.lo);
        const __m256d u = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.hi, tx.hi);
        // Blends horizontally, then scales by the row weight. With o = 10, r = 20, t = 30, u = 40,
        // wx = 0.25 and wy = 0.5, the rows give 12.5 and 32.5, the sum is 6.25 + 16.25 = 22.5, and
        // round_lanes makes it 23. Reordering or fusing these operations could change the last bit
        // and flip such a half.
        const __m256d upper =
            _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(o, one_minus_wx), _mm256_mul_pd(r, wx)),
                          one_minus_wy);
        const __m256d lower =
            _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(t, one_minus_wx), _mm256_mul_pd(u, wx)), wy);
        const __m128i q = round_lanes(_mm256_add_pd(upper, lower));
        const auto red = static_cast<uint32_t>(_mm_cvtsi128_si32(q));
        const auto green = static_cast<uint32_t>(_mm_extract_epi32(q, 1));
        const auto blue = static_cast<uint32_t>(_mm_extract_epi32(q, 2));
        store_pixel<kChannels>(out + col * kChannels, pack_rgb(red, green, blue));
      };
      const uint64_t lo_row = plan.bilinear_row_offset[2 * row];
      const uint64_t hi_row = plan.bilinear_row_offset[2 * row + 1];
      // This must be checked before the sum below: kNearestMaskedRow is all ones, so adding a
      // row_bytes of 960 would wrap to 959 and pass the frame test.
      const bool rows_kept = !kMask || (lo_row != kNearestMaskedRow && hi_row != kNearestMaskedRow);
      // The spare fourth byte of every load lies inside the frame.
      const bool wide_loads = rows_kept && std::max(lo_row, hi_row) + row_bytes < frame_bytes;
      uint64_t col = 0;
      for (; wide_loads && col + 4 <= ow; col += 4) {
        // One masked column sends the whole block of four through the one-pixel form, since the
        // wide loads cannot substitute crop_fill.
        if (kMask && (col_masked[col] | col_masked[col + 1] | col_masked[col + 2] |
                      col_masked[col + 3])) {
          for (uint64_t k = col; k < col + 4; ++k) pixel(k);
          continue;
        }
        const uint64_t* o = col_offset + 2 * col;
        const uint8_t* p_lo = kPrevious ? p + lo_row : nullptr;
        const uint8_t* p_hi = kPrevious ? p + hi_row : nullptr;
        const __m128i po = four_pixels<kPrevious>(f + lo_row, p_lo, o);
        const __m128i pr = four_pixels<kPrevious>(f + lo_row, p_lo, o + 1);
        const __m128i pt = four_pixels<kPrevious>(f + hi_row, p_hi, o);
        const __m128i pu = four_pixels<kPrevious>(f + hi_row, p_hi, o + 1);
        const __m256d wx = _mm256_setr_pd(plan.bilinear_cols[col].frac, plan.bilinear_cols[col + 1].frac,
                                          plan.bilinear_cols[col + 2].frac, plan.bilinear_cols[col + 3].frac);
        const __m256d one_minus_wx = _mm256_sub_pd(one, wx);
        __m128i q[3];
        // Keep this arithmetic in step with the pixel lambda; neighbouring columns of one image
        // may come from either path.
        for (int ch = 0; ch < 3; ++ch) {
          const __m256d vo = channel_lanes(po, 8 * ch);
          const __m256d vr = channel_lanes(pr, 8 * ch);
          const __m256d vt = channel_lanes(pt, 8 * ch);
          const __m256d vu = channel_lanes(pu, 8 * ch);
          const __m256d upper = _mm256_mul_pd(
              _mm256_add_pd(_mm256_mul_pd(vo, one_minus_wx), _mm256_mul_pd(vr, wx)), one_minus_wy);
          const __m256d lower = _mm256_mul_pd(
              _mm256_add_pd(_mm256_mul_pd(vt, one_minus_wx), _mm256_mul_pd(vu, wx)), wy);
          q[ch] = round_lanes(_mm256_add_pd(upper, lower));
        }
        if constexpr (kChannels == 1) {
          // The weights sum to 256, so the result never exceeds a byte: (255 * 256 + 128) >> 8 is
          // 255. For R, G, B of 10, 20, 30 the sum is 4768, which gives 18.
          const __m128i sum = _mm_add_epi32(
              _mm_add_epi32(_mm_mullo_epi32(q[0], _mm_set1_epi32(77)),
                            _mm_mullo_epi32(q[1], _mm_set1_epi32(150))),
              _mm_add_epi32(_mm_mullo_epi32(q[2], _mm_set1_epi32(29)), _mm_set1_epi32(128)));
          const __m128i gray = _mm_shuffle_epi8(
              _mm_srli_epi32(sum, 8), _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1,
                                                    -1, -1, -1, -1));
          const int bytes = _mm_cvtsi128_si32(gray);
          std::memcpy(out + col, &bytes, 4);
        } else {
          const __m128i packed = _mm_or_si128(
              q[0], _mm_or_si128(_mm_slli_epi32(q[1], 8), _mm_slli_epi32(q[2], 16)));
          const __m128i rgb = _mm_shuffle_epi8(
              packed, _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));
          // Writes 8 and then 4 bytes, exactly the four pixels, so this loop needs no margin at
          // the end of the output.
          _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * col), rgb);
          const int last = _mm_extract_epi32(rgb, 2);
          std::memcpy(out + 3 * col + 8, &last, 4);
        }
      }
      // Takes the last ow % 4 columns, or the entire row when wide_loads is false.
      for (; col < ow; ++col) pixel(col);
      // The pixel lambda captures out by reference and adds only the column, so out may advance
      // only after the row's last pixel.
      out += ow * kChannels;
    }
  }
};

}  // namespace

const NearestKernels kNearestAvx2 = make_nearest_kernels<NearestAvx2>();
const FrameKernels kBilinearAvx2 = make_frame_kernels<BilinearAvx2>();

}  // namespace etg::kernels
