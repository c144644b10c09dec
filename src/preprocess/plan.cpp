/*
 * Builds the lookup tables that a frame kernel needs for one geometry, crop and algorithm, so that
 * index arithmetic, masking and weights are settled once per plan. Axis tables for nearest and
 * bilinear sampling are made for every plan and then turned into byte offsets, while the larger
 * area, run and group tables exist only for their own algorithm. Area plans get a full tap list
 * per output pixel and, where the sums are small enough, a separable form with rows and columns
 * reduced independently. The order in build_preprocess_plan matters, because later tables read
 * earlier ones and the indexed tables rescale the area taps in place.
 */
#include "preprocess/plan.h"

#include <cmath>
#include <limits>
#include <numeric>

#include "common/checked.h"
#include "common/fault.h"
#include "preprocess/area_reference.h"
#include "preprocess/pixel_rules.h"

namespace etg {

namespace {

// Takes floor(j * source / output), so the entries ascend and stay below the source size. For 320
// to 84, the last entry is 83 * 320 / 84 = 316.
std::vector<uint64_t> nearest_table(uint64_t source_size, uint64_t output_size) {
  std::vector<uint64_t> table(output_size);
  for (uint64_t j = 0; j < output_size; ++j) table[j] = j * source_size / output_size;
  return table;
}

// The exact order of double operations is part of the result.
std::vector<BilinearTap> bilinear_table(uint64_t source_size, uint64_t output_size) {
  std::vector<BilinearTap> table(output_size);
  const double s = static_cast<double>(source_size);
  const double o = static_cast<double>(output_size);
  const uint64_t last = source_size - 1;
  for (uint64_t j = 0; j < output_size; ++j) {
    // Maps the centre of output pixel j to source coordinates. For 320 to 84, j = 0 gives 160 / 84
    // - 0.5, about 1.405, hence taps 1 and 2 with a fraction of about 0.405.
    double u = ((static_cast<double>(j) + 0.5) * s) / o + (-0.5);
    // Enlarging puts the first centres left of pixel 0: for 2 to 4, j = 0 gives -0.25, which
    // becomes 0.
    if (0.0 > u) u = 0.0;
    if (static_cast<double>(last) < u) u = static_cast<double>(last);
    const double floored = std::floor(u);
    uint64_t lo;
    // Written as a negated comparison so that a NaN also ends up at 0; the next branch catches
    // values whose conversion to 64 bits would be undefined.
    if (!(floored > 0.0)) {
      lo = 0;
    } else if (floored >= 18446744073709551616.0) {
      lo = std::numeric_limits<uint64_t>::max();
    } else {
      lo = static_cast<uint64_t>(floored);
    }
    // At the last source pixel both taps coincide, so no index runs past the edge.
    const uint64_t hi = lo + 1 < last ? lo + 1 : last;
    table[j] = BilinearTap{lo, hi, u - static_cast<double>(lo)};
  }
  return table;
}

// One axis's area weights flattened: pairs of output index i are
// pairs[begin[i] .. begin[i + 1]).
struct AxisWeights {
  // Each pair is (source index, integer weight).
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  // Has one entry more than there are outputs; the last closes the final range.
  std::vector<uint64_t> begin;
};

AxisWeights flat_axis_weights(uint64_t source_size, uint64_t output_size) {
  // The weights' arithmetic reaches output_size * source_size.
  checked_size_product(source_size, output_size);
  AxisWeights axis;
  axis.begin.reserve(checked_size_sum(output_size, 1));
  axis.pairs.reserve(checked_size_sum(source_size, output_size));
  for (uint64_t i = 0; i < output_size; ++i) {
    axis.begin.push_back(axis.pairs.size());
    for_each_axis_weight(source_size, output_size, i,
                         [&](uint64_t k, uint64_t w) { axis.pairs.emplace_back(k, w); });
  }
  axis.begin.push_back(axis.pairs.size());
  return axis;
}

// Every output pixel gets the product of its row and column weights, stored as one contiguous
// range of taps. Masked source pixels keep their weight and only lose their index, so that a
// kernel can still count the fill value with the right share.
void build_area_taps(PreprocessPlan& plan) {
  if (plan.out_height == 0 || plan.out_width == 0) return;
  // A tap keeps its raw pixel index in 32 bits, kMaskedTap excluded.
  ETG_ENSURE(checked_size_product(plan.raw_height, plan.raw_width) <= kMaskedTap);
  const AxisWeights rows = flat_axis_weights(plan.source_height, plan.out_height);
  const AxisWeights cols = flat_axis_weights(plan.source_width, plan.out_width);
  const uint64_t total = checked_size_product(rows.pairs.size(), cols.pairs.size());
  // Tap indices are 32-bit; a plan with more taps is outside the design.
  ETG_ENSURE(total <= std::numeric_limits<uint32_t>::max());
  // Summed over all output pixels, row pairs times column pairs is exactly `total`, so the
  // unchecked writes below fill the array without passing its end.
  plan.area_taps.resize(total);
  plan.area_ranges.resize(checked_size_product(plan.out_height, plan.out_width));

  AreaTap* tap = plan.area_taps.data();
  TapRange* range = plan.area_ranges.data();
  uint32_t count = 0;
  for (uint64_t r = 0; r < plan.out_height; ++r) {
    for (uint64_t c = 0; c < plan.out_width; ++c) {
      const uint32_t tap_begin = count;
      for (uint64_t i = rows.begin[r]; i < rows.begin[r + 1]; ++i) {
        const auto [ky, wy] = rows.pairs[i];
        // Rows outside and columns inside keep the raw indices of a range ascending, which
        // build_compact_pixels needs for its base and offsets.
        for (uint64_t j = cols.begin[c]; j < cols.begin[c + 1]; ++j) {
          const auto [kx, wx] = cols.pairs[j];
          const uint64_t pixel = raw_pixel_index(plan, ky, kx);
          const uint32_t source_index =
              pixel == kNoPixel ? kMaskedTap : static_cast<uint32_t>(pixel);
          tap[count++] =
              AreaTap{source_index, static_cast<uint32_t>(wy) * static_cast<uint32_t>(wx)};
        }
      }
      *range++ = TapRange{tap_begin, count};
    }
  }
}

// Starts from 0 because gcd(0, w) is w; an axis without pairs yields 0, which the caller rejects.
uint64_t weight_gcd(const AxisWeights& axis) {
  uint64_t g = 0;
  for (const auto& pair : axis.pairs) g = std::gcd(g, pair.second);
  return g;
}

// The largest n that the 16-bit rounding meets: S + D/2 with S <= 255 * D.
constexpr uint64_t k16BitSums = 0xFFFF;

// Stores the double weights of each output's window. Weight begin[i] + n belongs to source index
// first[i] + n, so only the first index of a window is kept.
void build_tie_axis(uint64_t source_size, uint64_t output_size, std::vector<uint64_t>& first,
                    std::vector<uint32_t>& begin, std::vector<double>& weight) {
  first.resize(output_size);
  begin.reserve(output_size + 1);
  for (uint64_t i = 0; i < output_size; ++i) {
    const AxisWindow w = axis_window(source_size, output_size, i);
    first[i] = w.begin;
    begin.push_back(static_cast<uint32_t>(weight.size()));
    for (uint64_t k = w.begin; k < w.end; ++k) weight.push_back(window_weight(w, k));
  }
  begin.push_back(static_cast<uint32_t>(weight.size()));
}

// Derives its own weights from the two axes instead of from area_taps. Each early return leaves
// `usable` unset, and it is set only after all tables are filled and checked, so a kernel must
// test it before reading any of them.
void build_area_separable(PreprocessPlan& plan) {
  const uint64_t sh = plan.source_height, sw = plan.source_width;
  const uint64_t oh = plan.out_height, ow = plan.out_width;
  if (oh == 0 || ow == 0 || sw > kSeparableMaxSourceWidth || ow > kSeparableMaxOutWidth ||
      sh >= (uint64_t{1} << 32)) {
    return;
  }
  const AxisWeights rows = flat_axis_weights(sh, oh);
  const AxisWeights cols = flat_axis_weights(sw, ow);
  const uint64_t gy = weight_gcd(rows);
  const uint64_t gx = weight_gcd(cols);
  ETG_ENSURE(gy != 0 && gx != 0 && sh % gy == 0 && sw % gx == 0);
  const uint64_t row_total = sh / gy;  // reduced weights of one output row
  // Each axis is reduced by its own gcd. For a 210x160 source with gy = 42 and gx = 4, the divisor
  // is 5 * 40 = 200.
  const uint64_t divisor = row_total * (sw / gx);
  // Sums, the rounding offset and the double rounding stay below 2^31.
  if (divisor > (uint64_t{1} << 31) / 256) return;

  AreaSeparable& sep = plan.separable;
  sep.divisor = divisor;
  // Holds up to a row total of 257, since 255 * 257 = 65535.
  sep.narrow_rows = 255 * row_total <= k16BitSums;
  const uint64_t n_max = 255 * divisor + divisor / 2;
  // m = floor(2^16 / D) underestimates n / D by less than n / 2^16 < 1.
  sep.narrow_sums = divisor > 1 && n_max <= k16BitSums;
  // The quotient from this multiplier can be one too small and needs a correction. For D = 200 the
  // multiplier is 327, and n = 51100 gives 254 where the exact floor is 255.
  if (sep.narrow_sums) sep.divide_multiplier = static_cast<uint16_t>((k16BitSums + 1) / divisor);

  sep.row_begin.reserve(oh + 1);
  sep.row_taps.reserve(rows.pairs.size());
  for (uint64_t r = 0; r < oh; ++r) {
    sep.row_begin.push_back(static_cast<uint32_t>(sep.row_taps.size()));
    for (uint64_t i = rows.begin[r]; i < rows.begin[r + 1]; ++i) {
      sep.row_taps.push_back(SeparableRowTap{static_cast<uint32_t>(rows.pairs[i].first),
                                             static_cast<uint32_t>(rows.pairs[i].second / gy)});
    }
  }
  sep.row_begin.push_back(static_cast<uint32_t>(sep.row_taps.size()));

  uint64_t taps = 0;
  // Every column gets as many slots as the widest one, so a kernel can run a fixed number of taps.
  // Spare slots keep weight 0 and offset 0, which adds nothing and still reads inside the row.
  for (uint64_t c = 0; c < ow; ++c) taps = std::max(taps, cols.begin[c + 1] - cols.begin[c]);
  sep.column_taps = static_cast<uint32_t>(taps);
  sep.column_offset.assign(ow * taps, 0);
  sep.column_weight.assign(ow * taps, 0);
  for (uint64_t c = 0; c < ow; ++c) {
    for (uint64_t i = cols.begin[c]; i < cols.begin[c + 1]; ++i) {
      const uint64_t slot = c * taps + (i - cols.begin[c]);
      // Offsets count channel elements, three per source pixel, not pixels.
      sep.column_offset[slot] = static_cast<uint32_t>(3 * cols.pairs[i].first);
      sep.column_weight[slot] = static_cast<uint32_t>(cols.pairs[i].second / gx);
    }
  }

  // Row sums must fit in a signed 16-bit value here, which allows a row total of at most 128 (255
  // * 128 = 32640). Six taps make at most three groups of two.
  sep.paired_columns = taps <= 6 && 255 * row_total <= 0x7FFF;
  if (sep.paired_columns) {
    const uint64_t groups = (taps + 1) / 2;
    sep.column_groups = static_cast<uint32_t>(groups);
    // Each column takes eight 16-bit slots per group. An odd width is rounded up to a whole column
    // pair, whose second half stays zero.
    sep.column_pairs.assign(8 * groups * (ow + ow % 2), 0);
    for (uint64_t c = 0; c < ow; ++c) {
      for (uint64_t t = 0; t < taps; ++t) {
        const auto w = static_cast<int16_t>(sep.column_weight[c * taps + t]);
        // Two neighbouring columns share a block of 16 slots, and the blocks of one pair lie
        // together, group after group. With two groups, column 3 and tap 2 start at 32 + 16 + 8 =
        // 56, so channel 1 goes to slot 58.
        const uint64_t group = 16 * groups * (c / 2) + 16 * (t / 2) + 8 * (c % 2);
        // The weight is repeated for the three channels, with the two taps of a group side by
        // side; the last two of the eight slots stay zero.
        for (uint64_t ch = 0; ch < 3; ++ch) sep.column_pairs[group + 2 * ch + t % 2] = w;
      }
    }
  }
  if (sep.paired_columns) {
    // Pair slot j of a group holds channel j / 2 of tap 2g + j % 2.
    const uint64_t groups = sep.column_groups;
    bool fits = true;
    // Covers only whole sets of four columns; up to three columns at the right edge have no entry.
    std::vector<uint16_t> picks(32 * groups * (ow / 4), 0);
    for (uint64_t q = 0; q < ow / 4; ++q) {
      const uint64_t base = sep.column_offset[4 * q * taps];
      for (uint64_t g = 0; g < groups; ++g) {
        for (uint64_t k = 0; k < 4; ++k) {
          const uint64_t first = sep.column_offset[(4 * q + k) * taps];
          for (uint64_t j = 0; j < 6; ++j) {
            // Counts on from the column's first tap instead of reading column_offset, as the taps
            // of a window are consecutive. Padded taps get an index too, but their weight is 0.
            const uint64_t element = first + 6 * g + 3 * (j % 2) + j / 2 - base;
            // All elements of four columns must lie within 64 elements of the first column's
            // start. One miss anywhere discards the whole table, and the `first >= base` test
            // keeps a wrapped difference from passing.
            fits = fits && first >= base && element < 64;
            picks[32 * (q * groups + g) + 8 * k + j] = static_cast<uint16_t>(element);
          }
        }
      }
    }
    if (fits) sep.column_quad_picks = std::move(picks);
  }

  // These weights serve the double reference, so they come from the full source and output sizes
  // and are not divided by the gcds.
  build_tie_axis(sh, oh, sep.tie_row_first, sep.tie_row_begin, sep.tie_row_weight);
  build_tie_axis(sw, ow, sep.tie_col_first, sep.tie_col_begin, sep.tie_col_weight);
  // The kernels index source rows, row-sum elements and reference windows
  // through these entries without further checks.
  for (const SeparableRowTap& tap : sep.row_taps) ETG_ENSURE(tap.source_row < sh);
  for (const uint32_t offset : sep.column_offset) ETG_ENSURE(offset + 3 <= 3 * sw);
  for (uint64_t r = 0; r < oh; ++r) {
    ETG_ENSURE(sep.tie_row_first[r] + (sep.tie_row_begin[r + 1] - sep.tie_row_begin[r]) <= sh);
  }
  for (uint64_t c = 0; c < ow; ++c) {
    ETG_ENSURE(sep.tie_col_first[c] + (sep.tie_col_begin[c + 1] - sep.tie_col_begin[c]) <= sw);
  }
  sep.usable = true;
}

// Byte offset of source row y's raw row, or kNearestMaskedRow.
uint64_t row_offset(const PreprocessPlan& plan, uint64_t y) {
  return is_masked_row(plan, y) ? kNearestMaskedRow : raw_row(plan, y) * plan.raw_width * 3;
}

// Needs nearest_rows and nearest_cols. A masked row is marked in its offset, whereas a masked
// column keeps an ordinary offset and is told apart only by lying outside [nearest_col_begin,
// nearest_col_end).
void build_nearest_offsets(PreprocessPlan& plan) {
  plan.nearest_row_offset.resize(plan.out_height);
  for (uint64_t r = 0; r < plan.out_height; ++r) {
    plan.nearest_row_offset[r] = row_offset(plan, plan.nearest_rows[r]);
  }
  plan.nearest_col_offset.resize(plan.out_width);
  // The width doubles as "not found yet" for both bounds. If only columns 2 to 5 of 8 are kept,
  // begin becomes 2 and end becomes 6; a run that reaches the last column leaves end at 8.
  plan.nearest_col_begin = plan.out_width;
  plan.nearest_col_end = plan.out_width;
  for (uint64_t c = 0; c < plan.out_width; ++c) {
    const uint64_t x = plan.nearest_cols[c];
    plan.nearest_col_offset[c] = 3 * raw_col(plan, x);
    // The columns ascend, so the kept ones are one run.
    const bool kept = !is_masked_col(plan, x);
    if (kept && plan.nearest_col_begin == plan.out_width) plan.nearest_col_begin = c;
    if (!kept && plan.nearest_col_begin != plan.out_width && plan.nearest_col_end == plan.out_width) {
      plan.nearest_col_end = c;
    }
  }
  // With no kept column both bounds become 0, an empty range.
  if (plan.nearest_col_begin == plan.out_width) plan.nearest_col_begin = plan.nearest_col_end = 0;
}

// Greedy runs over the kept columns: a run grows while its bytes stay within
// kNearestRunBytes of its first pixel and its output within one register
// (21 RGB pixels, or 16 gray pixels of four bytes). Left empty where the runs
// average fewer than four pixels.
void build_nearest_runs(PreprocessPlan& plan) {
  if (plan.out_channels != 1 && plan.out_channels != 3) return;
  if (plan.raw_width * 3 > std::numeric_limits<uint32_t>::max()) return;
  // Gray pixels take four bytes each until they are reduced to one, so 16 of them fill 64 bytes;
  // 21 RGB pixels fill 63.
  const uint64_t stride = plan.out_channels == 3 ? 3 : 4;
  const uint64_t max_pixels = plan.out_channels == 3 ? 21 : 16;
  const uint64_t* offset = plan.nearest_col_offset.data();
  // A shift by 64 or more is undefined, so a full word is handled separately.
  const auto low_bits = [](uint64_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; };
  for (uint64_t c = plan.nearest_col_begin; c < plan.nearest_col_end;) {
    const uint64_t source = offset[c];
    uint64_t n = 0;
    // The test against `source` comes before the subtraction, which would wrap for a smaller
    // offset.
    while (c + n < plan.nearest_col_end && n < max_pixels && offset[c + n] >= source &&
           offset[c + n] + 3 - source <= kNearestRunBytes) {
      ++n;
    }
    const uint64_t span = offset[c + n - 1] + 3 - source;
    const uint64_t out_bytes = plan.out_channels == 3 ? 3 * n : n;
    // The load mask has one bit per source byte, split over two words: a span of 70 sets all of
    // the first word and six bits of the second. The output mask has one bit per byte written, so
    // a gray pixel counts once.
    plan.nearest_runs.push_back(
        {{low_bits(span), span > 64 ? low_bits(span - 64) : 0}, low_bits(out_bytes),
         static_cast<uint32_t>(source), static_cast<uint32_t>(c)});
    const size_t base = plan.nearest_picks.size();
    // Each run owns 64 picks, so run i starts at 64 * i. Entries without a pixel byte stay 0.
    plan.nearest_picks.resize(base + 64, 0);
    for (uint64_t k = 0; k < n; ++k) {
      for (uint64_t ch = 0; ch < 3; ++ch) {
        plan.nearest_picks[base + stride * k + ch] =
            static_cast<uint8_t>(offset[c + k] + ch - source);
      }
    }
    c += n;
  }
  // Runs of a few pixels cost more than the four-byte gathers (and up to 96
  // bytes of tables per output column): such plans keep the gathers.
  if (4 * plan.nearest_runs.size() > plan.nearest_col_end - plan.nearest_col_begin) {
    plan.nearest_runs.clear();
    plan.nearest_picks.clear();
  }
}

// Entries 2i and 2i + 1 are the low and high tap of output i. Rows mark each masked tap
// separately, while a column is flagged as soon as either of its taps is masked.
void build_bilinear_offsets(PreprocessPlan& plan) {
  plan.bilinear_row_offset.resize(2 * plan.out_height);
  for (uint64_t r = 0; r < plan.out_height; ++r) {
    plan.bilinear_row_offset[2 * r] = row_offset(plan, plan.bilinear_rows[r].lo);
    plan.bilinear_row_offset[2 * r + 1] = row_offset(plan, plan.bilinear_rows[r].hi);
  }
  plan.bilinear_col_offset.resize(2 * plan.out_width);
  plan.bilinear_col_masked.assign(plan.out_width, 0);
  for (uint64_t c = 0; c < plan.out_width; ++c) {
    const uint64_t xs[2] = {plan.bilinear_cols[c].lo, plan.bilinear_cols[c].hi};
    for (int k = 0; k < 2; ++k) {
      plan.bilinear_col_offset[2 * c + k] = 3 * raw_col(plan, xs[k]);
      if (is_masked_col(plan, xs[k])) plan.bilinear_col_masked[c] = 1;
    }
  }
}

// Greedy from the left: a group takes columns while all their taps fit one
// window. A single column always fits (its two taps are adjacent or equal).
void build_bilinear_groups(PreprocessPlan& plan) {
  uint64_t row_bytes = 0;
  uint64_t frame_bytes = 0;
  // Without a frame size in 64 bits no frame exists to read.
  if (__builtin_mul_overflow(plan.raw_width, 3, &row_bytes) ||
      __builtin_mul_overflow(row_bytes, plan.raw_height, &frame_bytes) ||
      plan.out_width > std::numeric_limits<uint32_t>::max()) {
    return;
  }
  const uint64_t ow = plan.out_width;
  const uint64_t* offset = plan.bilinear_col_offset.data();
  plan.bilinear_groups.reserve((ow + kBilinearGroupLanes - 1) / kBilinearGroupLanes);
  for (uint64_t first = 0; first < ow;) {
    const uint64_t base = offset[2 * first];
    uint64_t lanes = 0;
    // The high tap decides whether a column fits, because it reaches furthest right; the 3
    // accounts for its channel bytes.
    while (lanes < kBilinearGroupLanes && first + lanes < ow &&
           offset[2 * (first + lanes) + 1] + 3 - base <= kBilinearWindowBytes) {
      ++lanes;
    }
    ETG_ENSURE(lanes != 0);
    const uint64_t span = offset[2 * (first + lanes - 1) + 1] + 3 - base;
    // Proves that the window's used bytes stay inside one raw row.
    ETG_ENSURE(base + span <= row_bytes);
    BilinearColumnGroup group{};
    group.byte_offset = base;
    group.first_col = static_cast<uint32_t>(first);
    group.lanes = static_cast<uint32_t>(lanes);
    for (uint64_t k = 0; k < kBilinearGroupLanes; ++k) {
      // Lanes beyond the group's last column repeat that column, so their picks still point inside
      // the window.
      const uint64_t col = first + std::min(k, lanes - 1);
      const uint64_t lo = offset[2 * col] - base;
      const uint64_t hi = offset[2 * col + 1] - base;
      for (uint64_t c = 0; c < 3; ++c) {
        for (uint64_t tap = 0; tap < 2; ++tap) {
          // There is one pick array per channel and tap, with eight bytes per lane; the first byte
          // selects the source byte relative to the window start.
          uint8_t* lane = &group.picks[2 * c + tap][8 * k];
          lane[0] = static_cast<uint8_t>((tap == 0 ? lo : hi) + c);
          lane[6] = 0x30;
          lane[7] = 0x43;
        }
      }
      group.wx[k] = plan.bilinear_cols[col].frac;
      group.one_minus_wx[k] = 1.0 - group.wx[k];
    }
    for (uint64_t b = 0; b < span; ++b) {
      const uint64_t bit = uint64_t{1} << (b % 64);
      group.load_mask[b / 64] |= bit;
      // Dividing a raw byte offset by 3 gives a raw column, while is_masked_col expects a source
      // column. The two are equal in mask mode, and in crop mode nothing is masked.
      if (is_masked_col(plan, (base + b) / 3)) group.fill_mask[b / 64] |= bit;
    }
    // Stays set once any group needs more than the first mask word.
    plan.bilinear_wide_groups = plan.bilinear_wide_groups || span > 64;
    plan.bilinear_groups.push_back(group);
    first += lanes;
  }
}

}  // namespace

// Yields the same (source index, weight) pairs as flat_axis_weights, but as a separate list for
// each output index.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> area_axis_weights(uint64_t source_size,
                                                                          uint64_t output_size) {
  std::vector<std::vector<std::pair<uint64_t, uint64_t>>> lists(output_size);
  for (uint64_t i = 0; i < output_size; ++i) {
    for_each_axis_weight(source_size, output_size, i,
                         [&](uint64_t k, uint64_t w) { lists[i].emplace_back(k, w); });
  }
  return lists;
}

// Crop, channels and algorithm play no part, so nearest and bilinear plans of this size get tiles
// as well.
bool is_special_geometry(uint64_t raw_height, uint64_t raw_width, uint64_t out_height,
                         uint64_t out_width) {
  return raw_height == kSpecialRawHeight && raw_width == kSpecialRawWidth &&
         out_height == kSpecialOutSize && out_width == kSpecialOutSize;
}

// The crop must leave a source that is not negative in either direction, since the unsigned
// subtraction would wrap. Height 210 with 20 rows cropped at the top and 10 at the bottom leaves
// 180 in crop mode and stays 210 in mask mode.
PreprocessPlan build_preprocess_plan(uint64_t raw_height, uint64_t raw_width, uint64_t out_height,
                                     uint64_t out_width, uint64_t out_channels, Crop crop,
                                     bool mask_crop, uint8_t crop_fill, uint8_t algorithm) {
  PreprocessPlan plan;
  plan.raw_height = raw_height;
  plan.raw_width = raw_width;
  plan.out_height = out_height;
  plan.out_width = out_width;
  plan.out_channels = out_channels;
  plan.crop = crop;
  plan.mask_crop = mask_crop;
  plan.crop_fill = crop_fill;
  plan.algorithm = algorithm;
  if (mask_crop) {
    plan.source_height = raw_height;
    plan.source_width = raw_width;
  } else {
    plan.source_height = raw_height - (crop.top + crop.bottom);
    plan.source_width = raw_width - (crop.left + crop.right);
  }

  // Must run before build_indexed_tables, which divides these taps by their gcd and builds its
  // patterns from them.
  if (algorithm == kArea) {
    build_area_taps(plan);
    build_area_separable(plan);
  }

  // Remains 1 for other geometries, whose area taps keep their full weights.
  uint64_t g = 1;
  if (is_special_geometry(raw_height, raw_width, out_height, out_width)) {
    g = build_indexed_tables(plan);
  }
  ETG_ENSURE(g != 0);

  plan.nearest_rows = nearest_table(plan.source_height, out_height);
  plan.nearest_cols = nearest_table(plan.source_width, out_width);
  build_nearest_offsets(plan);
  if (algorithm == kNearest) build_nearest_runs(plan);
  plan.bilinear_rows = bilinear_table(plan.source_height, out_height);
  plan.bilinear_cols = bilinear_table(plan.source_width, out_width);
  build_bilinear_offsets(plan);
  if (algorithm == kBilinear) build_bilinear_groups(plan);

  // Matches the scale of the stored tap weights: with a 240x320 source and g = 48, it is 76800 /
  // 48 = 1600.
  plan.area_divisor = plan.source_width * plan.source_height / g;
  // A channel sum reaches at most 255 * D and has to fit in the 21 bits between channels of a
  // packed palette word, which allows D up to 8224.
  plan.packed_ok = plan.area_divisor * 255 < (uint64_t{1} << 21);
  return plan;
}

// Replacing the plan with an empty one also frees its tables, so spans or pointers into them
// become invalid.
void drop_preprocess_plan(PreprocessPlan& plan) { plan = PreprocessPlan{}; }

// Matches exact lower-case names only; "Area" or an empty text gives the error.
Result<uint8_t> parse_algorithm(std::string_view text) {
  if (text == "nearest") return uint8_t{kNearest};
  if (text == "bilinear") return uint8_t{kBilinear};
  if (text == "area") return uint8_t{kArea};
  return Error::value("algorithm must be 'nearest', 'bilinear', or 'area'");
}

}  // namespace etg
