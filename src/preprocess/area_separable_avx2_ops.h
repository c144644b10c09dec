// The AVX2 operations of the separable area kernel, shared by the units
// compiled for AVX2 and for AVX-512 (which replaces some of them). In an
// unnamed namespace, so each unit keeps the copy compiled for it.
#pragma once

#include <immintrin.h>

#include "preprocess/area_separable_impl.h"
#include "preprocess/gray_avx2.h"

namespace etg::separable {
namespace {

// Four lanes of row sums (R, G, B and one ignored) as 32-bit values.
inline __m128i load_row_sums(const uint32_t* sums) {
  // Reads sums[0] to sums[3], one more than a pixel uses, so the buffer must stay readable one
  // value past the last pixel.
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(sums));
}
inline __m128i load_row_sums(const uint16_t* sums) {
  // Zero extension keeps sums from 32768 to 65535 positive; sign extension would turn them
  // negative.
  return _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(sums)));
}

// With kPrevious each byte becomes the larger of the two frames. Without it p is never touched and
// may be null.
template <bool kPrevious>
inline __m128i load_bytes16(const uint8_t* f, const uint8_t* p, uint64_t j) {
  __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(f + j));
  if constexpr (kPrevious) {
    // The maximum must be unsigned: 200 against 90 gives 200, while a signed comparison would read
    // 200 as -56 and pick 90.
    bytes = _mm_max_epu8(bytes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)));
  }
  return bytes;
}

// The half-width form for 32-bit sums. It loads exactly the eight bytes it uses, so it never reads
// past the group.
template <bool kPrevious>
inline __m128i load_bytes8(const uint8_t* f, const uint8_t* p, uint64_t j) {
  __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(f + j));
  if constexpr (kPrevious) {
    bytes = _mm_max_epu8(bytes, _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + j)));
  }
  return bytes;
}

// The first source row overwrites the sums and later rows add to them, so the buffer needs no
// clearing between output rows.
inline void accumulate(__m256i* dst, __m256i product, bool first) {
  _mm256_storeu_si256(dst, first ? product : _mm256_add_epi32(_mm256_loadu_si256(dst), product));
}

// The 16-bit addition wraps silently, so it is exact only while the full row sum stays below 2^16.
inline void accumulate16(__m256i* dst, __m256i product, bool first) {
  _mm256_storeu_si256(dst, first ? product : _mm256_add_epi16(_mm256_loadu_si256(dst), product));
}

// Stateless operations handed to make_kernels as a template argument. Row loops handle whole
// registers here and pass the rest to ScalarOps, so both must give the same values for every
// element.
struct Avx2Ops {
  // Source pixel (y, x) as four double lanes R, G, B and one ignored.
  template <bool kPrevious, bool kMask>
  static __m256d pixel_lanes(const RgbSource<kPrevious, kMask>& s, uint64_t y, uint64_t x) {
    // In mask mode a position may have no source pixel at all, which raw_pixel_index reports as
    // kNoPixel; without masking every position maps into the cropped area.
    const uint64_t pixel =
        kMask ? raw_pixel_index(s.plan, y, x) : cropped_pixel_index(s.plan, y, x);
    if (kMask && pixel == kNoPixel) return _mm256_set1_pd(static_cast<double>(s.plan.crop_fill));
    // The four-byte load below takes one byte more than a pixel. In a frame of 10 pixels, or 30
    // bytes, pixel 9 starts at byte 27 and the load would cover bytes 27 to 30, one past the end.
    // Pixels from wide_limit on are therefore read by channel.
    if (__builtin_expect(pixel >= s.wide_limit, 0)) {
      uint32_t rgb[3];
      s.read(y, x, rgb);
      return _mm256_setr_pd(rgb[0], rgb[1], rgb[2], 0.0);
    }
    // The fourth byte belongs to the next pixel and ends up in the ignored lane.
    __m128i bytes = _mm_cvtsi32_si128(load_word(s.frame + 3 * pixel));
    if constexpr (kPrevious) {
      bytes = _mm_max_epu8(bytes, _mm_cvtsi32_si128(load_word(s.previous + 3 * pixel)));
    }
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes));
  }

  // Looks the index up in the colour table, whose low three bytes become lanes R, G and B. No
  // limit test is needed, because one index byte and one whole table word are read.
  static __m256d pixel_lanes(const IndexedSource& s, uint64_t y, uint64_t x) {
    const uint64_t pixel = raw_pixel_index(s.plan, y, x);
    if (pixel == kNoPixel) return _mm256_set1_pd(static_cast<double>(s.plan.crop_fill));
    const auto colour = static_cast<int>(s.colours[s.indices[pixel]]);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(colour)));
  }

  static int load_word(const uint8_t* p) {
    int v;
    // memcpy because p can have any alignment; pixels start at multiples of three bytes.
    std::memcpy(&v, p, sizeof v);
    return v;
  }

  // area_reference_from_tables with the three channels in double lanes: per
  // lane the same multiplications and additions in the same order, and the
  // rounding of round_to_byte (the means lie in [0, 255]).
  template <typename Source>
  static uint32_t reference_pixel(const AreaSeparable& t, uint64_t row, uint64_t col,
                                  const Source& source) {
    // The begin tables hold running positions into the weight tables. If entries row and row + 1
    // are 9 and 12, weights 9, 10 and 11 belong to this row, and i - rb counts 0, 1, 2 from the
    // first source row.
    const uint32_t rb = t.tie_row_begin[row], re = t.tie_row_begin[row + 1];
    const uint32_t cb = t.tie_col_begin[col], ce = t.tie_col_begin[col + 1];
    const uint64_t y_first = t.tie_row_first[row];
    const uint64_t x_first = t.tie_col_first[col];
    __m256d acc = _mm256_setzero_pd();
    double total = 0.0;
    for (uint32_t i = rb; i < re; ++i) {
      const double wy = t.tie_row_weight[i];
      for (uint32_t j = cb; j < ce; ++j) {
        // The two weights are multiplied first and the pixel value afterwards. Another grouping
        // could round differently and turn a tie the other way.
        const double w = t.tie_col_weight[j] * wy;
        const __m256d v = pixel_lanes(source, y_first + (i - rb), x_first + (j - cb));
        // Multiply and add stay separate steps: a fused operation rounds once instead of twice and
        // could change the last bit of the sum.
        acc = _mm256_add_pd(acc, _mm256_mul_pd(v, _mm256_set1_pd(w)));
        total += w;
      }
    }
    return rounded_mean(acc, total);
  }

  // The same for a frame without masking: when every pixel of the window
  // takes a four-byte load, its rows are walked by pointer, with the same
  // operations on the same values.
  template <bool kPrevious>
  static uint32_t reference_pixel(const AreaSeparable& t, uint64_t row, uint64_t col,
                                  const RgbSource<kPrevious, false>& source) {
    const uint32_t rb = t.tie_row_begin[row], re = t.tie_row_begin[row + 1];
    const uint32_t cb = t.tie_col_begin[col], ce = t.tie_col_begin[col + 1];
    const uint64_t y_first = t.tie_row_first[row];
    const uint64_t x_first = t.tie_col_first[col];
    const PreprocessPlan& plan = source.plan;
    // Pixel indices grow along rows and columns, so the bottom-right pixel has the largest index
    // of the window, and testing it covers all the others. The empty test comes first because re -
    // rb - 1 would wrap for an empty window.
    if (re == rb || ce == cb ||
        cropped_pixel_index(plan, y_first + (re - rb - 1), x_first + (ce - cb - 1)) >=
            source.wide_limit) {
      // The explicit type argument selects the general overload above; a plain call would choose
      // this one again and never end.
      return reference_pixel<RgbSource<kPrevious, false>>(t, row, col, source);
    }
    const uint64_t first = 3 * cropped_pixel_index(plan, y_first, x_first);
    // The step is the full raw width, since the cropped borders still lie between the rows in
    // memory. A raw width of 160 gives 480 bytes.
    const uint64_t stride = 3 * plan.raw_width;
    const double* col_weight = t.tie_col_weight.data() + cb;
    const uint32_t columns = ce - cb;
    __m256d acc = _mm256_setzero_pd();
    double total = 0.0;
    for (uint32_t i = rb; i < re; ++i) {
      const double wy = t.tie_row_weight[i];
      const uint64_t offset = first + (i - rb) * stride;
      const uint8_t* f = source.frame + offset;
      // Without a previous frame the pointer is null and the loop below never reads it.
      const uint8_t* p = kPrevious ? source.previous + offset : nullptr;
      for (uint32_t j = 0; j < columns; ++j) {
        const double w = col_weight[j] * wy;
        __m128i bytes = _mm_cvtsi32_si128(load_word(f + 3 * j));
        if constexpr (kPrevious) {
          bytes = _mm_max_epu8(bytes, _mm_cvtsi32_si128(load_word(p + 3 * j)));
        }
        const __m256d v = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes));
        acc = _mm256_add_pd(acc, _mm256_mul_pd(v, _mm256_set1_pd(w)));
        total += w;
      }
    }
    return rounded_mean(acc, total);
  }

  // acc / total per lane, rounded like round_to_byte.
  static uint32_t rounded_mean(__m256d acc, double total) {
    // An empty window would leave a total of 0 and make the division below meaningless.
    ETG_ENSURE(total > 0.0);
    const __m256d mean = _mm256_div_pd(acc, _mm256_set1_pd(total));
    const __m256d one = _mm256_set1_pd(1.0);
    // Truncates first and compares the fraction afterwards. Rounding to nearest would send 2.5 to
    // the even 2 instead of 3, and adding 0.5 before truncating could lift a value just under one
    // half to 1.
    const __m256d whole = _mm256_round_pd(mean, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    // The comparison gives all ones or all zeros per lane, and masking 1.0 with it yields the 1.0
    // or 0.0 to add.
    const __m256d up =
        _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(mean, whole), _mm256_set1_pd(0.5), _CMP_GE_OQ), one);
    const __m256d rounded = _mm256_min_pd(
        _mm256_max_pd(_mm256_add_pd(whole, up), _mm256_setzero_pd()), _mm256_set1_pd(255.0));
    // The lanes already hold whole numbers from 0 to 255, so this conversion changes nothing. Lane
    // 3 is left out of the packed result.
    const __m128i q = _mm256_cvttpd_epi32(rounded);
    return pack_rgb(static_cast<uint32_t>(_mm_cvtsi128_si32(q)),
                    static_cast<uint32_t>(_mm_extract_epi32(q, 1)),
                    static_cast<uint32_t>(_mm_extract_epi32(q, 2)));
  }

  // Eight pixels per step: their 24 bytes as two 12-byte halves, one per
  // 128-bit lane, spread to four bytes each.
  static void store_gray(const uint8_t* rgb, uint64_t n, uint8_t* out) {
    // Index -1 writes a zero byte, so every pixel becomes R, G, B, 0. The same pattern serves both
    // halves because the shuffle works within each 128-bit lane.
    const __m256i spread = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 1, 2, -1, 3, 4, 5, -1, 6, 7, 8, -1, 9, 10, 11, -1));
    uint64_t c = 0;
    // The second load ends at byte 3 * c + 28, four past the 24 bytes in use, so rgb must stay
    // readable four bytes beyond each full group.
    for (; c + 8 <= n; c += 8) {
      const __m256i v = _mm256_shuffle_epi8(
          _mm256_loadu2_m128i(reinterpret_cast<const __m128i*>(rgb + 3 * c + 12),
                              reinterpret_cast<const __m128i*>(rgb + 3 * c)),
          spread);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out + c), kernels::gray_of_eight(v));
    }
    // Handles the last 0 to 7 pixels; with n = 84 the loop stops at c = 80 and four remain.
    ScalarOps::store_gray(rgb + 3 * c, n - c, out + c);
  }

  // Gathers are slower than scalar loads here.
  static void expand_colours(const uint8_t* index, const uint32_t* colours,
                             const uint8_t* planes, uint64_t n, uint8_t* out) {
    ScalarOps::expand_colours(index, colours, planes, n, out);
  }

  // Sixteen-bit sums: the plan has checked that a row sum stays below 2^16.
  template <bool kPrevious>
  static void weigh_row(const uint8_t* f, const uint8_t* p, uint64_t n, uint32_t weight,
                        uint16_t* sums, bool first) {
    // The narrowing cast keeps the weight's low 16 bits, and the low half of a product is the same
    // for signed and unsigned factors. A weight of 40000 is stored as -25536, yet times 1 it still
    // gives the bits of 40000.
    const __m256i w = _mm256_set1_epi16(static_cast<short>(weight));
    uint64_t j = 0;
    // There is one sum per byte, so the channels stay interleaved and n counts bytes, not pixels.
    for (; j + 16 <= n; j += 16) {
      const __m256i v = _mm256_cvtepu8_epi16(load_bytes16<kPrevious>(f, p, j));
      accumulate16(reinterpret_cast<__m256i*>(sums + j), _mm256_mullo_epi16(v, w), first);
    }
    // The condition avoids adding an offset to a null p when there is no previous frame.
    ScalarOps::weigh_row<kPrevious>(f + j, kPrevious ? p + j : nullptr, n - j, weight, sums + j,
                                    first);
  }

  // The same for 32-bit row sums, for weights whose totals do not fit in 16 bits. Only eight
  // values fit a register, so each step does half as much.
  template <bool kPrevious>
  static void weigh_row(const uint8_t* f, const uint8_t* p, uint64_t n, uint32_t weight,
                        uint32_t* sums, bool first) {
    const __m256i w = _mm256_set1_epi32(static_cast<int>(weight));
    uint64_t j = 0;
    for (; j + 8 <= n; j += 8) {
      const __m256i v = _mm256_cvtepu8_epi32(load_bytes8<kPrevious>(f, p, j));
      accumulate(reinterpret_cast<__m256i*>(sums + j), _mm256_mullo_epi32(v, w), first);
    }
    ScalarOps::weigh_row<kPrevious>(f + j, kPrevious ? p + j : nullptr, n - j, weight, sums + j,
                                    first);
  }

  // Columns of at most six consecutive taps: the row sums of each pair of
  // taps (0, 1; 2, 3; 4, 5) are one load, shuffled to R0 R1 G0 G1 B0 B1 and
  // multiplied pairwise with the column's weights; two columns per register.
  static void sum_paired_columns(const uint16_t* row_sums, const AreaSeparable& sep,
                                 uint64_t ow, uint32_t* sums) {
    // The whole row is the range from column 0; the other form continues after an even number of
    // columns already summed.
    sum_paired_columns_from(row_sums, sep, 0, ow, sums);
  }

  // Columns [first, ow), first even.
  static void sum_paired_columns_from(const uint16_t* row_sums, const AreaSeparable& sep,
                                      uint64_t first, uint64_t ow, uint32_t* sums) {
    // offset has taps entries per column, of which only the first is used here, because the taps
    // of a paired column are consecutive.
    const uint64_t taps = sep.column_taps;
    const uint32_t* offset = sep.column_offset.data();
    const __m256i* weights = reinterpret_cast<const __m256i*>(sep.column_pairs.data());
    // Sums arrive as R0 G0 B0 R1 G1 B1 plus two unused values. The byte pairs 0, 6, 2, 8, 4, 10
    // put the two taps of each channel side by side, and -1 clears the last two lanes.
    const __m256i order = _mm256_broadcastsi128_si256(
        _mm_setr_epi8(0, 1, 6, 7, 2, 3, 8, 9, 4, 5, 10, 11, -1, -1, -1, -1));
    const auto pair = [&](uint64_t c, uint64_t skip) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row_sums + offset[c * taps] + skip));
    };
    const uint64_t groups = sep.column_groups;
    const auto two_columns = [&](uint64_t c) {
      __m256i acc = _mm256_setzero_si256();
      // A group covers two taps of three channels, so group g starts 6 * g sums after the first
      // tap. Each load takes eight sums and uses six, so up to two sums past the group must be
      // readable.
      for (uint64_t g = 0; g < groups; ++g) {
        const __m256i v = _mm256_shuffle_epi8(
            _mm256_loadu2_m128i(
                reinterpret_cast<const __m128i*>(row_sums + offset[(c + 1) * taps] + 6 * g),
                reinterpret_cast<const __m128i*>(row_sums + offset[c * taps] + 6 * g)),
            order);
        // Group g's weights of both columns.
        const __m256i w = _mm256_loadu_si256(weights + groups * (c / 2) + g);
        // Each 32-bit lane receives both taps of a channel: sums 1000 and 2000 with weights 3 and
        // 1 give 5000. The instruction reads its factors as signed 16-bit values, so neither sums
        // nor weights may reach 2^15 here.
        acc = _mm256_add_epi32(acc, _mm256_madd_epi16(v, w));
      }
      return acc;
    };
    uint64_t c = first;
    for (; c + 2 <= ow; c += 2) {
      const __m256i acc = two_columns(c);
      // The low half must be stored first. Its fourth lane falls on sums[3 * c + 3], the R of
      // column c + 1, and the second store then puts the right value there.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * c), _mm256_castsi256_si128(acc));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * c + 3),
                       _mm256_extracti128_si256(acc, 1));
    }
    // An odd last column has no partner. Its weights still sit in the layout for two columns, so w
    // + 2 * g takes the first half of each group and skips the half of the missing column.
    if (c < ow) {
      const __m128i* w =
          reinterpret_cast<const __m128i*>(sep.column_pairs.data() + 8 * groups * c);
      const __m128i order128 = _mm256_castsi256_si128(order);
      __m128i acc = _mm_setzero_si128();
      for (uint64_t g = 0; g < groups; ++g) {
        acc = _mm_add_epi32(acc, _mm_madd_epi16(_mm_shuffle_epi8(pair(c, 6 * g), order128),
                                                _mm_loadu_si128(w + 2 * g)));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * c), acc);
    }
    // The last store reaches index 3 * ow, so sums needs at least 3 * ow + 1 entries.
    sums[3 * ow] = 0;  // the spare lane of the last column
  }

  static void sum_columns(const uint16_t* row_sums, const AreaSeparable& sep, uint64_t ow,
                          uint32_t* sums) {
    // The pairwise multiply works on 16-bit inputs only, so this choice exists in the 16-bit
    // overload and not in the 32-bit one.
    if (sep.paired_columns) return sum_paired_columns(row_sums, sep, ow, sums);
    sum_tap_columns(row_sums, sep, ow, sums);
  }
  static void sum_columns(const uint32_t* row_sums, const AreaSeparable& sep, uint64_t ow,
                          uint32_t* sums) {
    sum_tap_columns(row_sums, sep, ow, sums);
  }

  // One four-lane multiply-add per tap sums R, G, B of a column (the fourth
  // lane is overwritten by the next column); two columns per register.
  template <typename Sum>
  static void sum_tap_columns(const Sum* row_sums, const AreaSeparable& sep, uint64_t ow,
                              uint32_t* sums) {
    // Offsets and weights lie column by column, taps entries each. With 3 taps, column 2 uses
    // entries 6, 7 and 8.
    const uint64_t taps = sep.column_taps;
    const uint32_t* offset = sep.column_offset.data();
    const int* weight = reinterpret_cast<const int*>(sep.column_weight.data());
    uint64_t c = 0;
    for (; c + 2 <= ow; c += 2) {
      __m256i acc = _mm256_setzero_si256();
      const uint32_t* o0 = offset + c * taps;
      const uint32_t* o1 = o0 + taps;
      const int* w0 = weight + c * taps;
      const int* w1 = w0 + taps;
      // Every tap has its own offset, so the taps of a column need not be neighbours, unlike in
      // the paired form.
      for (uint64_t t = 0; t < taps; ++t) {
        const __m256i v = _mm256_inserti128_si256(
            _mm256_castsi128_si256(load_row_sums(row_sums + o0[t])), load_row_sums(row_sums + o1[t]),
            1);
        const __m256i w = _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_set1_epi32(w0[t])),
                                                  _mm_set1_epi32(w1[t]), 1);
        acc = _mm256_add_epi32(acc, _mm256_mullo_epi32(v, w));
      }
      // Low half first, as in the paired form: its fourth lane holds a leftover sum that the
      // second store replaces with the R of column c + 1.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * c), _mm256_castsi256_si128(acc));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * c + 3),
                       _mm256_extracti128_si256(acc, 1));
    }
    for (; c < ow; ++c) {
      __m128i acc = _mm_setzero_si128();
      for (uint64_t t = c * taps; t < (c + 1) * taps; ++t) {
        acc = _mm_add_epi32(acc, _mm_mullo_epi32(load_row_sums(row_sums + offset[t]),
                                                 _mm_set1_epi32(weight[t])));
      }
      _mm_storeu_si128(reinterpret_cast<__m128i*>(sums + 3 * c), acc);
    }
    // Without this the entry would keep a leftover from the fourth lane, which the rounding might
    // read as an ordinary sum.
    sums[3 * ow] = 0;  // the spare lane of the last column
  }

  // Sixteen-bit lanes: q = (n * m) >> 16, one too small where the remainder
  // n - q * D reaches D (it stays below 2 * D <= 512); tie where it is 0.
  static bool round_narrow(const uint32_t* sums, uint64_t lanes, const AreaSeparable& sep,
                           uint8_t* rounded, uint32_t* tie_words) {
    // Adding floor(D/2) before dividing rounds to nearest. With D = 10, a sum of 24 becomes 29 and
    // gives 2, and a sum of 26 becomes 31 and gives 3.
    const __m256i half = _mm256_set1_epi16(static_cast<short>(sep.divisor / 2));
    const __m256i multiplier = _mm256_set1_epi16(static_cast<short>(sep.divide_multiplier));
    const __m256i divisor = _mm256_set1_epi16(static_cast<short>(sep.divisor));
    const __m256i below = _mm256_set1_epi16(static_cast<short>(sep.divisor - 1));
    // A sum can lie exactly half-way only when D is even. For an odd D a zero remainder is no tie,
    // so the mask drops it.
    const __m256i tie_mask = (sep.divisor & 1) == 0 ? _mm256_set1_epi16(-1) : _mm256_setzero_si256();
    const __m256i zero = _mm256_setzero_si256();
    uint32_t any = 0;
    // Works in whole blocks of 32 lanes, so sums and rounded need room up to the next multiple of
    // 32: 252 lanes take 8 blocks, or 256 entries.
    for (uint64_t j = 0; j < lanes; j += 32) {
      const __m256i* src = reinterpret_cast<const __m256i*>(sums + j);
      // packus interleaves the 128-bit halves; the permute restores lane order.
      const __m256i s0 = _mm256_permute4x64_epi64(
          _mm256_packus_epi32(_mm256_loadu_si256(src), _mm256_loadu_si256(src + 1)), 0xD8);
      const __m256i s1 = _mm256_permute4x64_epi64(
          _mm256_packus_epi32(_mm256_loadu_si256(src + 2), _mm256_loadu_si256(src + 3)), 0xD8);
      const __m256i n0 = _mm256_add_epi16(s0, half);
      const __m256i n1 = _mm256_add_epi16(s1, half);
      // With D = 10 and a multiplier of 6553, n = 30 gives 196590 >> 16 = 2 and a remainder of 10.
      // The correction below makes that 3 and 0, which marks the sum 25 as a tie.
      __m256i q0 = _mm256_mulhi_epu16(n0, multiplier);
      __m256i q1 = _mm256_mulhi_epu16(n1, multiplier);
      __m256i r0 = _mm256_sub_epi16(n0, _mm256_mullo_epi16(q0, divisor));
      __m256i r1 = _mm256_sub_epi16(n1, _mm256_mullo_epi16(q1, divisor));
      // A signed comparison is enough, because the remainder stays below 512.
      const __m256i over0 = _mm256_cmpgt_epi16(r0, below);
      const __m256i over1 = _mm256_cmpgt_epi16(r1, below);
      // A true comparison is -1 in its lane, so subtracting it adds one to the quotient.
      q0 = _mm256_sub_epi16(q0, over0);
      q1 = _mm256_sub_epi16(q1, over1);
      r0 = _mm256_sub_epi16(r0, _mm256_and_si256(over0, divisor));
      r1 = _mm256_sub_epi16(r1, _mm256_and_si256(over1, divisor));
      const __m256i t0 = _mm256_and_si256(_mm256_cmpeq_epi16(r0, zero), tie_mask);
      const __m256i t1 = _mm256_and_si256(_mm256_cmpeq_epi16(r1, zero), tie_mask);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rounded + j),
                          _mm256_permute4x64_epi64(_mm256_packus_epi16(q0, q1), 0xD8));
      // The signed pack keeps -1 as the byte 0xFF, where an unsigned one would clamp it to 0 and
      // lose the tie. The permute restores lane order, so bit k stands for lane j + k.
      const auto bits = static_cast<uint32_t>(
          _mm256_movemask_epi8(_mm256_permute4x64_epi64(_mm256_packs_epi16(t0, t1), 0xD8)));
      tie_words[j / 32] = bits;
      any |= bits;
    }
    // The result only says whether some bit is set. Bits of the padding lanes in the last block
    // count too, so a caller must not take every set bit for a real lane.
    return any != 0;
  }

  // Eight 32-bit lanes: n = S + floor(D/2) < 2^24 is exact in a float, and
  // trunc(n * (1/D)) in floats lies within 2^-14 of n / D (q <= 256), so it
  // is q or one off either way, which the remainder n - q * D shows.
  static constexpr uint64_t kFloatDivisorLimit = 65535;  // 255.5 * D < 2^24

  static bool round_float(const uint32_t* sums, uint64_t lanes, const AreaSeparable& sep,
                          uint8_t* rounded, uint32_t* tie_words) {
    const int d = static_cast<int>(sep.divisor);
    const __m256i half = _mm256_set1_epi32(d / 2);
    const __m256i divisor = _mm256_set1_epi32(d);
    const __m256i below = _mm256_set1_epi32(d - 1);
    // The rounded inverse can be slightly too large or too small, which is why the quotient needs
    // a correction in both directions.
    const __m256 inverse = _mm256_set1_ps(1.0f / static_cast<float>(d));
    const __m256i zero = _mm256_setzero_si256();
    const __m256i tie_mask = (d & 1) == 0 ? _mm256_set1_epi32(-1) : zero;
    uint32_t any = 0;
    for (uint64_t j = 0; j < lanes; j += 8) {
      const __m256i n = _mm256_add_epi32(
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(sums + j)), half);
      __m256i q = _mm256_cvttps_epi32(_mm256_mul_ps(_mm256_cvtepi32_ps(n), inverse));
      __m256i r = _mm256_sub_epi32(n, _mm256_mullo_epi32(q, divisor));
      // A negative remainder means the quotient was one too large: n = 29, D = 10 and q = 3 leave
      // -1. Adding the -1 mask gives q = 2, and adding D back gives a remainder of 9.
      const __m256i low = _mm256_cmpgt_epi32(zero, r);
      q = _mm256_add_epi32(q, low);
      r = _mm256_add_epi32(r, _mm256_and_si256(low, divisor));
      // The opposite case: q = 2 for n = 30 leaves 10, above D - 1, so q becomes 3 and the
      // remainder 0. The tie test must come after both corrections.
      const __m256i high = _mm256_cmpgt_epi32(r, below);
      q = _mm256_sub_epi32(q, high);
      r = _mm256_sub_epi32(r, _mm256_and_si256(high, divisor));
      const __m256i tie = _mm256_and_si256(_mm256_cmpeq_epi32(r, zero), tie_mask);
      const auto bits = static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(tie)));
      // Four groups of eight lanes share one word, so the first clears it and the others add their
      // bits. The group at j = 40 goes to word 1, shifted by 8.
      if (j % 32 == 0) tie_words[j / 32] = 0;
      tie_words[j / 32] |= bits << (j % 32);
      any |= bits;
      // Packing works within each 128-bit half, leaving four result bytes at the start of each;
      // the unpack below joins them into eight in lane order.
      const __m256i words = _mm256_packus_epi32(q, q);
      const __m256i bytes = _mm256_packus_epi16(words, words);
      const __m128i eight = _mm_unpacklo_epi32(_mm256_castsi256_si128(bytes),
                                               _mm256_extracti128_si256(bytes, 1));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(rounded + j), eight);
    }
    return any != 0;
  }

  // Rounding in doubles: with n = S + floor(D/2) < 2^31 and q <= 256 the
  // estimate floor(n * (1/D)) is exact or one too small (only when n/D is an
  // integer), which the remainder test corrects; all values are exact doubles.
  static bool round_wide(const uint32_t* sums, uint64_t lanes, const AreaSeparable& sep,
                         uint8_t* rounded, uint32_t* tie_words) {
    // Divisors up to 65535 take the float path with eight lanes per step; only larger ones need
    // the doubles below, four at a time.
    if (sep.divisor <= kFloatDivisorLimit) return round_float(sums, lanes, sep, rounded, tie_words);
    const uint64_t d = sep.divisor;
    const bool even = (d & 1) == 0;
    const __m128i half = _mm_set1_epi32(static_cast<int>(d / 2));
    const __m256d divisor = _mm256_set1_pd(static_cast<double>(d));
    const __m256d inverse = _mm256_set1_pd(1.0 / static_cast<double>(d));
    const __m256d one = _mm256_set1_pd(1.0);
    const __m256d zero = _mm256_setzero_pd();
    uint32_t any = 0;
    for (uint64_t j = 0; j < lanes; j += 4) {
      // The conversion to double reads n as signed, so n must stay below 2^31.
      const __m128i n = _mm_add_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(sums + j)), half);
      const __m256d nd = _mm256_cvtepi32_pd(n);
      __m256d q = _mm256_floor_pd(_mm256_mul_pd(nd, inverse));
      __m256d rem = _mm256_sub_pd(nd, _mm256_mul_pd(q, divisor));
      const __m256d over = _mm256_cmp_pd(rem, divisor, _CMP_GE_OQ);
      // Here the mask selects 1.0, since the quotient is a double and not an integer lane.
      q = _mm256_add_pd(q, _mm256_and_pd(over, one));
      rem = _mm256_sub_pd(rem, _mm256_and_pd(over, divisor));
      uint32_t bits = 0;
      // Comparing doubles for equality with zero is valid here, because the remainder is always an
      // exact whole number.
      if (even) bits = static_cast<uint32_t>(_mm256_movemask_pd(_mm256_cmp_pd(rem, zero, _CMP_EQ_OQ)));
      if (j % 32 == 0) tie_words[j / 32] = 0;
      tie_words[j / 32] |= bits << (j % 32);
      any |= bits;
      const __m128i qi = _mm256_cvttpd_epi32(q);
      // Two packs narrow the four quotients to bytes, and the lowest 32 bits then hold them in
      // order. Exactly four bytes are written per step, so rounded needs room up to a multiple of
      // four.
      const int packed = _mm_cvtsi128_si32(_mm_packus_epi16(_mm_packus_epi32(qi, qi), qi));
      std::memcpy(rounded + j, &packed, 4);
    }
    return any != 0;
  }
};

}  // namespace
}  // namespace etg::separable
