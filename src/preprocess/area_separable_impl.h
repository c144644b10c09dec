// The separable area kernel, written once over the operations an instruction
// set provides. Included by one translation unit per instruction set; all of
// it sits in an unnamed namespace, so every function stays inside the unit
// that was compiled for its instruction set.
//
// Ops provides, as static members:
//   expand_colours(index, colours, planes, n, out): the RGB bytes of n
//       palette indices (writing at most 16 bytes past them);
//   weigh_row<kPrevious>(f, p, n, weight, sums, first): sums[j] (= or +=)
//       weight * v[j] for j < n, v = f, or max(f, p) with a previous frame;
//   sum_columns(row_sums, sep, ow, sums): sums[3c + ch] = the column sum of
//       output column c, channel ch;
//   round_narrow / round_wide(sums, lanes, sep, rounded, tie_words): the
//       rounded byte of every lane and a tie bit per lane (bit j % 32 of word
//       j / 32); lanes is a multiple of 32 and sums[lanes) is readable.
//       Returns whether any lane is a tie. round_narrow only when
//       sep.narrow_sums holds;
//   reference_pixel(sep, row, col, source): the double reference of a tie
//       pixel from the plan's tables, exactly as area_reference_from_tables
//       computes it;
//   store_gray(rgb, n, out): the gray bytes of n pixels of RGB bytes (which
//       may be read up to 32 bytes past them).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "preprocess/area_reference.h"
#include "preprocess/area_separable.h"
#include "preprocess/pixel_rules.h"
#include "preprocess/prefetch.h"

namespace etg::separable {
namespace {

inline constexpr uint64_t kMaxLanes = ((kSeparableMaxOutWidth * 3 + 31) / 32) * 32;
// Row sums are read past the row: four lanes from any source column, eight
// from six elements after the last column's first tap, up to twice, and 64
// from any column's first tap (the quad picks).
inline constexpr uint64_t kRowSumPadding = 64;

inline uint8_t max_byte(uint8_t a, uint8_t b) { return a > b ? a : b; }

// An RGB frame, max-pooled with a previous frame when kPrevious.
template <bool kPrevious, bool kMask>
struct RgbSource {
  const PreprocessPlan& plan;
  const uint8_t* frame;
  const uint8_t* previous;
  // Raw pixels whose four-byte load stays inside the frames.
  uint64_t wide_limit;

  // Row sums of `pixels` source pixels from raw pixel `raw` on.
  template <typename Ops, typename Sum>
  void weigh(uint64_t raw, uint64_t pixels, uint32_t weight, Sum* sums, bool first) const {
    Ops::template weigh_row<kPrevious>(frame + 3 * raw, kPrevious ? previous + 3 * raw : nullptr,
                                       3 * pixels, weight, sums, first);
  }

  // Asks for the bytes of `pixels` source pixels from raw pixel `raw` on.
  void prefetch(uint64_t raw, uint64_t pixels) const {
    for (uint64_t b = 0; b < 3 * pixels; b += 64) {
      prefetch_line(frame + 3 * raw + b);
      if constexpr (kPrevious) prefetch_line(previous + 3 * raw + b);
    }
  }

  void read(uint64_t y, uint64_t x, uint32_t* rgb) const {
    const uint64_t pixel = kMask ? raw_pixel_index(plan, y, x) : cropped_pixel_index(plan, y, x);
    if (kMask && pixel == kNoPixel) {
      rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
      return;
    }
    const uint8_t* f = frame + 3 * pixel;
    for (int c = 0; c < 3; ++c) {
      rgb[c] = kPrevious ? max_byte(f[c], previous[3 * pixel + c]) : f[c];
    }
  }
};

// A palette-indexed frame: each source row is expanded to RGB on the stack,
// once for the output rows that share it.
struct IndexedSource {
  const PreprocessPlan& plan;
  const uint8_t* indices;
  // The palette with one spare byte per colour, for four-byte copies, and as
  // three planes of 256 bytes (R, G, B) for table lookups.
  uint32_t colours[256];
  alignas(64) uint8_t planes[3 * 256];
  mutable uint64_t expanded_raw = kNoPixel;
  mutable uint64_t expanded_pixels = 0;
  // Expansion writes up to 16 bytes past the row.
  alignas(32) mutable uint8_t row[kSeparableMaxSourceWidth * 3 + 32];

  IndexedSource(const PreprocessPlan& p, const uint8_t* frame, const uint8_t* palette)
      : plan(p), indices(frame) {
    for (int i = 0; i < 256; ++i) {
      colours[i] = pack_rgb(palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]);
      for (int c = 0; c < 3; ++c) planes[256 * c + i] = palette[3 * i + c];
    }
  }

  template <typename Ops, typename Sum>
  void weigh(uint64_t raw, uint64_t pixels, uint32_t weight, Sum* sums, bool first) const {
    if (raw != expanded_raw || pixels != expanded_pixels) {
      Ops::expand_colours(indices + raw, colours, planes, pixels, row);
      expanded_raw = raw;
      expanded_pixels = pixels;
    }
    Ops::template weigh_row<false>(row, nullptr, 3 * pixels, weight, sums, first);
  }

  void prefetch(uint64_t raw, uint64_t pixels) const {
    for (uint64_t b = 0; b < pixels; b += 64) prefetch_line(indices + raw + b);
  }

  void read(uint64_t y, uint64_t x, uint32_t* rgb) const {
    const uint64_t pixel = raw_pixel_index(plan, y, x);
    if (pixel == kNoPixel) {
      rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
      return;
    }
    const uint32_t colour = colours[indices[pixel]];
    rgb[0] = colour & 0xFF;
    rgb[1] = (colour >> 8) & 0xFF;
    rgb[2] = (colour >> 16) & 0xFF;
  }
};

template <typename Sum>
inline void add_fill(Sum* sums, uint64_t n, uint32_t term, bool first) {
  for (uint64_t j = 0; j < n; ++j) sums[j] = static_cast<Sum>((first ? 0 : sums[j]) + term);
}

// The part of source row y read from the frame: row-sum elements [begin,
// end), starting at raw pixel `raw`; the rest is masked.
struct RowSpan {
  uint64_t begin, end, raw;
};

template <bool kMask>
inline RowSpan row_span(const PreprocessPlan& plan, uint64_t y) {
  if constexpr (kMask) {
    const uint64_t raw = raw_pixel_index(plan, y, plan.crop.left);
    if (raw == kNoPixel) return {0, 0, 0};  // the whole row is masked
    return {plan.crop.left * 3, (plan.raw_width - plan.crop.right) * 3, raw};
  }
  return {0, plan.source_width * 3, cropped_pixel_index(plan, y, 0)};
}

// Source rows of output row r + 1 that output row r does not read, asked for
// ahead: with many distinct frames the rows come from memory, not cache.
template <bool kMask, typename Source>
inline void prefetch_next_rows(const PreprocessPlan& plan, const Source& source, uint64_t r) {
  const AreaSeparable& sep = plan.separable;
  if (r + 1 >= plan.out_height) return;
  const uint32_t last = sep.row_taps[sep.row_begin[r + 1] - 1].source_row;
  for (uint32_t t = sep.row_begin[r + 1]; t < sep.row_begin[r + 2]; ++t) {
    const uint32_t y = sep.row_taps[t].source_row;
    if (y <= last) continue;
    const RowSpan span = row_span<kMask>(plan, y);
    if (span.end > span.begin) source.prefetch(span.raw, (span.end - span.begin) / 3);
  }
}

// row_sums (= or +=) weight * source row y, masked pixels as the fill value.
template <typename Ops, bool kMask, typename Source, typename Sum>
inline void add_source_row(const PreprocessPlan& plan, const Source& source, uint64_t y,
                           uint32_t weight, Sum* row_sums, bool first) {
  const uint64_t width = plan.source_width * 3;
  const auto [begin, end, raw] = row_span<kMask>(plan, y);
  const uint32_t fill_term = weight * plan.crop_fill;
  add_fill(row_sums, begin, fill_term, first);
  if (end > begin) {
    source.template weigh<Ops>(raw, (end - begin) / 3, weight, row_sums + begin, first);
  }
  add_fill(row_sums + end, width - end, fill_term, first);
}

template <typename Ops, uint64_t kChannels, bool kMask, typename Sum, typename Source>
void separable_frame_sums(const PreprocessPlan& plan, const Source& source, uint8_t* out) {
  const AreaSeparable& sep = plan.separable;
  const uint64_t width = plan.source_width * 3;
  const uint64_t ow = plan.out_width;
  const uint64_t lanes = ow * 3;
  const uint64_t padded = (lanes + 31) & ~uint64_t{31};
  alignas(32) Sum row_sums[kSeparableMaxSourceWidth * 3 + kRowSumPadding];
  alignas(32) uint32_t sums[kMaxLanes + 8];
  alignas(32) uint8_t rounded[kMaxLanes + 32];  // vector reads run past the lanes
  uint32_t tie_words[kMaxLanes / 32];
  std::fill_n(row_sums + width, kRowSumPadding, Sum{0});
  std::fill_n(sums + lanes, padded + 8 - lanes, uint32_t{0});

  for (uint64_t r = 0; r < plan.out_height; ++r) {
    prefetch_next_rows<kMask>(plan, source, r);
    const uint32_t tap_end = sep.row_begin[r + 1];
    for (uint32_t t = sep.row_begin[r]; t < tap_end; ++t) {
      const SeparableRowTap tap = sep.row_taps[t];
      add_source_row<Ops, kMask>(plan, source, tap.source_row, tap.weight, row_sums,
                                 t == sep.row_begin[r]);
    }
    Ops::sum_columns(row_sums, sep, ow, sums);
    const bool any_tie = sep.narrow_sums
                             ? Ops::round_narrow(sums, padded, sep, rounded, tie_words)
                             : Ops::round_wide(sums, padded, sep, rounded, tie_words);
    if constexpr (kChannels == 1) {
      Ops::store_gray(rounded, ow, out);
    } else {
      std::memcpy(out, rounded, 3 * ow);
    }
    // Ties are rare: overwrite their pixels with the reference afterwards.
    uint64_t last_tie_pixel = ~uint64_t{0};
    for (uint64_t word = 0; any_tie && word < padded / 32; ++word) {
      for (uint32_t bits = tie_words[word]; bits != 0; bits &= bits - 1) {
        const uint64_t pixel = (word * 32 + static_cast<uint64_t>(__builtin_ctz(bits))) / 3;
        if (pixel == last_tie_pixel || pixel >= ow) continue;
        last_tie_pixel = pixel;
        store_pixel<kChannels>(out + pixel * kChannels, Ops::reference_pixel(sep, r, pixel, source));
      }
    }
    out += ow * kChannels;
  }
}

template <typename Ops, uint64_t kChannels, bool kMask, typename Source>
void separable_frame(const PreprocessPlan& plan, const Source& source, uint8_t* out) {
  if (plan.separable.narrow_rows) {
    separable_frame_sums<Ops, kChannels, kMask, uint16_t>(plan, source, out);
  } else {
    separable_frame_sums<Ops, kChannels, kMask, uint32_t>(plan, source, out);
  }
}

template <typename Ops, uint64_t kChannels, bool kPrevious, bool kMask>
void rgb_frame(const PreprocessPlan& plan, const uint8_t* frame, const uint8_t* previous,
               uint8_t* out) {
  const uint64_t bytes = plan.raw_height * plan.raw_width * 3;
  const uint64_t wide_limit = bytes >= 4 ? (bytes - 4) / 3 + 1 : 0;
  separable_frame<Ops, kChannels, kMask>(
      plan, RgbSource<kPrevious, kMask>{plan, frame, previous, wide_limit}, out);
}

template <typename Ops, bool kMask>
void indexed_frame(const PreprocessPlan& plan, const uint8_t* indices, const uint8_t* palette,
                   uint8_t* out) {
  separable_frame<Ops, 1, kMask>(plan, IndexedSource(plan, indices, palette), out);
}

template <typename Ops>
constexpr Kernels make_kernels() {
  return Kernels{{{{rgb_frame<Ops, 1, false, false>, rgb_frame<Ops, 1, false, true>},
                   {rgb_frame<Ops, 1, true, false>, rgb_frame<Ops, 1, true, true>}},
                  {{rgb_frame<Ops, 3, false, false>, rgb_frame<Ops, 3, false, true>},
                   {rgb_frame<Ops, 3, true, false>, rgb_frame<Ops, 3, true, true>}}},
                 {indexed_frame<Ops, false>, indexed_frame<Ops, true>}};
}

// Scalar forms of the operations, the portable kernel's and the tails of the
// vector ones.
struct ScalarOps {
  // out[3x .. 3x + 2] = colour of index[x]: eight pixels as three 64-bit
  // stores, then one four-byte store per pixel (one byte past the row).
  static void expand_colours(const uint8_t* index, const uint32_t* colours, const uint8_t*,
                             uint64_t n, uint8_t* out) {
    uint64_t x = 0;
    for (; x + 8 <= n; x += 8) {
      uint64_t c[8];
      for (int k = 0; k < 8; ++k) c[k] = colours[index[x + k]];
      const uint64_t words[3] = {c[0] | c[1] << 24 | c[2] << 48,
                                 c[2] >> 16 | c[3] << 8 | c[4] << 32 | c[5] << 56,
                                 c[5] >> 8 | c[6] << 16 | c[7] << 40};
      std::memcpy(out + 3 * x, words, 24);
    }
    for (; x < n; ++x) {
      const uint32_t colour = colours[index[x]];  // little-endian: R, G, B, 0
      std::memcpy(out + 3 * x, &colour, 4);
    }
  }

  template <bool kPrevious, typename Sum>
  static void weigh_row(const uint8_t* f, const uint8_t* p, uint64_t n, uint32_t weight,
                        Sum* sums, bool first) {
    for (uint64_t j = 0; j < n; ++j) {
      const uint32_t v = kPrevious ? max_byte(f[j], p[j]) : f[j];
      sums[j] = static_cast<Sum>((first ? 0 : sums[j]) + weight * v);
    }
  }

  template <typename Sum>
  static void sum_columns(const Sum* row_sums, const AreaSeparable& sep, uint64_t ow,
                          uint32_t* sums) {
    const uint64_t taps = sep.column_taps;
    const uint32_t* offset = sep.column_offset.data();
    const uint32_t* weight = sep.column_weight.data();
    for (uint64_t c = 0; c < ow; ++c) {
      uint32_t acc[3] = {0, 0, 0};
      for (uint64_t t = c * taps; t < (c + 1) * taps; ++t) {
        for (uint64_t ch = 0; ch < 3; ++ch) acc[ch] += weight[t] * row_sums[offset[t] + ch];
      }
      for (uint64_t ch = 0; ch < 3; ++ch) sums[3 * c + ch] = acc[ch];
    }
  }

  static bool round_narrow(const uint32_t* sums, uint64_t lanes, const AreaSeparable& sep,
                           uint8_t* rounded, uint32_t* tie_words) {
    const uint64_t d = sep.divisor;
    bool any = false;
    for (uint64_t j = 0; j < lanes; ++j) {
      const uint64_t n = sums[j] + d / 2;
      uint64_t q = (n * sep.divide_multiplier) >> 16;
      if (n - q * d >= d) ++q;
      any |= mark(j, is_area_tie(n, q, d), tie_words);
      rounded[j] = static_cast<uint8_t>(q);
    }
    return any;
  }

  static bool round_wide(const uint32_t* sums, uint64_t lanes, const AreaSeparable& sep,
                         uint8_t* rounded, uint32_t* tie_words) {
    const ExactDivider div(sep.divisor);
    bool any = false;
    for (uint64_t j = 0; j < lanes; ++j) {
      const uint64_t n = sums[j] + sep.divisor / 2;
      const uint64_t q = div.quotient(n);
      any |= mark(j, is_area_tie(n, q, sep.divisor), tie_words);
      rounded[j] = static_cast<uint8_t>(q);
    }
    return any;
  }

  template <typename Source>
  static uint32_t reference_pixel(const AreaSeparable& sep, uint64_t row, uint64_t col,
                                  const Source& source) {
    return area_reference_from_tables(
        sep, row, col, [&](uint64_t y, uint64_t x, uint32_t* rgb) { source.read(y, x, rgb); });
  }

  static void store_gray(const uint8_t* rgb, uint64_t n, uint8_t* out) {
    for (uint64_t c = 0; c < n; ++c) out[c] = gray_of(rgb[3 * c], rgb[3 * c + 1], rgb[3 * c + 2]);
  }

  static bool mark(uint64_t j, bool tie, uint32_t* tie_words) {
    if (j % 32 == 0) tie_words[j / 32] = 0;
    tie_words[j / 32] |= uint32_t{tie} << (j % 32);
    return tie;
  }
};

}  // namespace
}  // namespace etg::separable
