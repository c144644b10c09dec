// PreprocessPlan: the complete geometry of one preprocessing configuration
// (raw size, crop or mask, output size and channels, algorithm) with every
// table the kernels index, built once and read-only afterwards.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "common/result.h"

namespace etg {

enum : uint8_t { kNearest = 0, kBilinear = 1, kArea = 2 };

inline constexpr uint64_t kNearestMaskedRow = ~uint64_t{0};

// Source index of an area tap that falls on a masked pixel.
inline constexpr uint32_t kMaskedTap = 0xFFFFFFFFu;

struct Crop {
  uint64_t top = 0;
  uint64_t bottom = 0;
  uint64_t left = 0;
  uint64_t right = 0;
};

struct BilinearTap {
  uint64_t lo;
  uint64_t hi;
  double frac;  // weight of hi; lo gets 1 - frac
};

// Up to eight adjacent output columns of the bilinear frame whose taps all lie
// in one window of a raw row (kBilinearWindowBytes from byte_offset), so that
// the SIMD kernel loads the window once from each source row and picks every
// lane's channel bytes out of it. picks[2c] holds, for lane k, the window byte
// of channel c of the lo tap at byte 8k, picks[2c + 1] that of the hi tap;
// bytes 8k + 6 and 8k + 7 hold 0x30 and 0x43, the high bytes of 2^52 as a
// double, the others 0. Lanes past `lanes` repeat the last column. load_mask
// has a bit for every window byte the taps use (64 bytes per word), fill_mask
// for every byte of a column that mask mode masks.
inline constexpr uint64_t kBilinearGroupLanes = 8;
inline constexpr uint64_t kBilinearWindowBytes = 128;

struct alignas(64) BilinearColumnGroup {
  std::array<std::array<uint8_t, 64>, 6> picks;
  std::array<double, kBilinearGroupLanes> wx;
  std::array<double, kBilinearGroupLanes> one_minus_wx;
  std::array<uint64_t, 2> load_mask;
  std::array<uint64_t, 2> fill_mask;
  uint64_t byte_offset;
  uint32_t first_col;
  uint32_t lanes;
};

struct AreaTap {
  uint32_t source_index;  // raw pixel index, or kMaskedTap
  uint32_t weight;
};

struct TapRange {
  uint32_t tap_begin;
  uint32_t tap_end;  // exclusive
};

// Palette-indexed geometry (240x320 to 84x84 only).
struct PatternTap {
  uint32_t offset;  // raw pixel index minus the pixel's base
  uint32_t weight;
};

struct CompactAreaPixel {
  uint32_t base;
  uint32_t pattern_start;
  uint32_t pattern_end;  // exclusive
  uint32_t masked_weight;
};

struct FrameTile {
  std::array<uint32_t, 8> sample_offsets;
  uint64_t source_row_begin, source_row_end, source_col_begin, source_col_end;
  uint64_t out_row_begin, out_row_end, out_col_begin, out_col_end;
};

// The separable form of the area sums, built once with the plan. Each axis's
// weights are divided by their gcd (gy rows, gx columns), so a pixel's sum
// is S = sum over rows of wy * (sum over columns of wx * value) with the
// divisor D = (source_height / gy) * (source_width / gx). The rounding and the
// tie test agree with the tap kernel's, whose D differs by a common factor.
struct SeparableRowTap {
  uint32_t source_row;
  uint32_t weight;
};

struct AreaSeparable {
  bool usable = false;
  // Output row r sums row_taps[row_begin[r] .. row_begin[r + 1]).
  std::vector<SeparableRowTap> row_taps;
  std::vector<uint32_t> row_begin;
  // Output column c sums column_taps taps: element offset column_offset[i] (3 *
  // source column) and weight column_weight[i], i = c * column_taps + t;
  // shorter columns are padded with weight 0 at offset 0.
  uint32_t column_taps = 0;
  std::vector<uint32_t> column_offset;
  std::vector<uint32_t> column_weight;
  // Columns of at most six taps over row sums below 2^15: each column's
  // weights as column_groups groups of eight 16-bit values (w0 w1 w0 w1 w0 w1
  // 0 0, then w2 w3 likewise, then w4 w5), for pairwise multiply-adds of the
  // row sums from column_offset[c * column_taps] on. Columns c and c + 1 (c
  // even) share 16 * column_groups values from column_pairs[8 * column_groups
  // * c]: for each group, c's eight then c + 1's (zeros past the last column).
  bool paired_columns = false;
  uint32_t column_groups = 0;
  std::vector<int16_t> column_pairs;
  // The paired columns four at a time, for kernels that pick the row sums out
  // of 64 consecutive ones: columns 4q .. 4q + 3 take, for group g, the row
  // sums at column_offset[4q * column_taps] + column_quad_picks[32 * (q *
  // column_groups + g) + i], i = 8k + j for column 4q + k in the order of its
  // eight column_pairs values (the two of weight 0 pick the first). Empty
  // unless every full quad's row sums lie within 64 of its first.
  std::vector<uint16_t> column_quad_picks;
  uint64_t divisor = 0;
  // A row sum fits 16 bits (255 * source_height / gy <= 65535).
  bool narrow_rows = false;
  // Every rounded sum n = S + D/2 fits 16 bits; q = (n * divide_multiplier)
  // >> 16 is floor(n / D) or one less, which the remainder n - q * D shows.
  bool narrow_sums = false;
  uint16_t divide_multiplier = 0;
  // The double reference's axis windows and weights, for tie pixels: output
  // row r visits source rows tie_row_first[r] + i with weight
  // tie_row_weight[tie_row_begin[r] + i]; columns likewise.
  std::vector<uint64_t> tie_row_first, tie_col_first;
  std::vector<uint32_t> tie_row_begin, tie_col_begin;
  std::vector<double> tie_row_weight, tie_col_weight;
};

// Stack scratch of the separable kernels bounds the geometry they take.
inline constexpr uint64_t kSeparableMaxSourceWidth = 640;
inline constexpr uint64_t kSeparableMaxOutWidth = 320;

// The kept output columns of a nearest row, in runs whose source bytes lie
// within 128 bytes of the raw row, for kernels that pick a run's output bytes
// out of two 64-byte loads: the loads start at byte `source` of the row and
// read the bytes that load_masks marks; the run writes the output bytes that
// store_mask marks from output column `first` on. nearest_picks[64k + j] is
// the loaded byte that output byte j of run k takes: pixel-major RGB for
// three output channels, four bytes a pixel (the fourth unused) for gray.
struct NearestRun {
  uint64_t load_masks[2];
  uint64_t store_mask;
  uint32_t source, first;
};
inline constexpr uint64_t kNearestRunBytes = 128;

inline constexpr uint64_t kSpecialRawHeight = 240;
inline constexpr uint64_t kSpecialRawWidth = 320;
inline constexpr uint64_t kSpecialOutSize = 84;
inline constexpr size_t kTileCount = 49;

struct PreprocessPlan {
  std::vector<uint64_t> nearest_rows;
  std::vector<uint64_t> nearest_cols;
  // Nearest as byte offsets: output row r reads the raw row that starts at
  // byte nearest_row_offset[r] (kNearestMaskedRow when mask mode masks it),
  // output column c the pixel nearest_col_offset[c] bytes into it. Mask mode
  // masks the output columns outside [nearest_col_begin, nearest_col_end).
  std::vector<uint64_t> nearest_row_offset;
  std::vector<uint64_t> nearest_col_offset;
  uint64_t nearest_col_begin = 0, nearest_col_end = 0;
  // Nearest plans only; empty where a row's offsets do not fit 32 bits or
  // the runs would be short.
  std::vector<NearestRun> nearest_runs;
  std::vector<uint8_t> nearest_picks;
  std::vector<BilinearTap> bilinear_rows;
  std::vector<BilinearTap> bilinear_cols;
  // Bilinear taps as byte offsets, like nearest's: output row r reads the raw
  // rows at bilinear_row_offset[2r] (lo) and [2r + 1] (hi), kNearestMaskedRow
  // where mask mode masks them; output column c the pixels
  // bilinear_col_offset[2c] (lo) and [2c + 1] (hi) bytes into them, and
  // bilinear_col_masked[c] is 1 where mask mode masks either.
  std::vector<uint64_t> bilinear_row_offset;
  std::vector<uint64_t> bilinear_col_offset;
  std::vector<uint8_t> bilinear_col_masked;
  // Bilinear plans whose raw rows can exist: the output columns in order as
  // groups; bilinear_wide_groups when a group needs more than 64 window bytes.
  std::vector<BilinearColumnGroup> bilinear_groups;
  bool bilinear_wide_groups = false;
  std::vector<AreaTap> area_taps;
  std::vector<TapRange> area_ranges;
  std::vector<PatternTap> pattern_taps;
  std::vector<CompactAreaPixel> compact_pixels;
  std::vector<FrameTile> tiles;
  AreaSeparable separable;
  uint64_t raw_height = 0, raw_width = 0;
  uint64_t source_height = 0, source_width = 0;
  uint64_t out_height = 0, out_width = 0;
  uint64_t out_channels = 0;
  Crop crop;
  uint64_t area_divisor = 0;
  bool mask_crop = false;
  bool packed_ok = false;
  uint8_t algorithm = kNearest;
  uint8_t crop_fill = 0;
};

// The caller has checked top + bottom < raw_height and left + right < raw_width.
PreprocessPlan build_preprocess_plan(uint64_t raw_height, uint64_t raw_width, uint64_t out_height,
                                     uint64_t out_width, uint64_t out_channels, Crop crop,
                                     bool mask_crop, uint8_t crop_fill, uint8_t algorithm);

// Frees the tables; the plan is empty afterwards.
void drop_preprocess_plan(PreprocessPlan& plan);

// "nearest" 0, "bilinear" 1, "area" 2, exact and case-sensitive.
Result<uint8_t> parse_algorithm(std::string_view text);

// For each output index, the (source index, weight) pairs of its overlap with
// the source pixels, in units of 1/output_size source pixel.
std::vector<std::vector<std::pair<uint64_t, uint64_t>>> area_axis_weights(uint64_t source_size,
                                                                          uint64_t output_size);

// The pairs of output index i alone, visited in source order: visit(k, weight).
template <typename Visit>
inline void for_each_axis_weight(uint64_t source_size, uint64_t output_size, uint64_t i,
                                 Visit&& visit) {
  const uint64_t a = i * source_size;
  const uint64_t b = a + source_size;
  const uint64_t end = std::min(b / output_size + (b % output_size != 0 ? 1 : 0), source_size);
  for (uint64_t k = a / output_size; k < end; ++k) {
    const uint64_t hi = std::min(output_size * (k + 1), b);
    const uint64_t lo = std::max(output_size * k, a);
    visit(k, hi > lo ? hi - lo : 0);
  }
}

bool is_special_geometry(uint64_t raw_height, uint64_t raw_width, uint64_t out_height,
                         uint64_t out_width);

// The palette-indexed tables of the 240x320 to 84x84 geometry (indexed_tables.cpp).
// Runs after area_taps and area_ranges exist: reduces the area weights by their
// gcd, builds pattern_taps and compact_pixels (area only) and the 49 tiles.
// Returns the gcd g that divides the area divisor.
uint64_t build_indexed_tables(PreprocessPlan& plan);

}  // namespace etg
