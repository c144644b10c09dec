/*
 * Pins down the tables a preprocessing plan holds for resizing a raw frame: nearest indexes,
 * bilinear taps, area taps with their divisor, and the separable and vector-run forms. Small sizes
 * are checked against hand-worked numbers, random ones against reference functions from the test
 * support code. The area tests rest on one invariant: the weights of a pixel's taps add up to the
 * plan's divisor, whether or not a common factor was removed. Nearest tables index the cropped
 * source, whereas area taps index the raw frame with the crop or mask already folded in.
 */
#include "preprocess/plan.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/rgb_reference.h"

namespace etg {
namespace {

using test::Geometry;
using test::plan_for;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;

// Describes a one-channel area resize, uncropped unless told otherwise. Tests of other algorithms
// overwrite g.algorithm before building the plan.
Geometry area_geometry(uint64_t raw_h, uint64_t raw_w, uint64_t out_h, uint64_t out_w,
                       Crop crop = {}, bool mask = false) {
  Geometry g;
  g.raw_height = raw_h;
  g.raw_width = raw_w;
  g.out_height = out_h;
  g.out_width = out_w;
  g.channels = 1;
  g.crop = crop;
  g.mask_crop = mask;
  g.algorithm = kArea;
  return g;
}

// Sum of the weights of each pixel's taps.
std::vector<uint64_t> pixel_weight_sums(const PreprocessPlan& plan) {
  // Ranges are half-open, tap_begin up to but not including tap_end, and index the shared
  // area_taps list. The result has one sum per output pixel in the order of area_ranges, to be
  // compared with area_divisor.
  std::vector<uint64_t> sums;
  for (const TapRange& range : plan.area_ranges) {
    uint64_t sum = 0;
    for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) sum += plan.area_taps[t].weight;
    sums.push_back(sum);
  }
  return sums;
}

TEST(ParseAlgorithm, AcceptsExactNames) {
  const std::pair<std::string_view, uint8_t> cases[] = {
      {"nearest", kNearest}, {"bilinear", kBilinear}, {"area", kArea}};
  for (const auto& [text, code] : cases) {
    SCOPED_TRACE(std::string(text));
    const Result<uint8_t> parsed = parse_algorithm(text);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed.value(), code);
  }
}

TEST(ParseAlgorithm, RejectsEverythingElse) {
  // Near misses in case, spacing, prefix and suffix. The last view has an explicit length of 5 to
  // keep its NUL byte; built from the literal alone it would stop at the NUL and equal the
  // accepted name "area".
  const std::string_view cases[] = {"Area",    "area ",     "",
                                    "NEAREST", " bilinear", "bilinearx",
                                    "are",     "linear",    std::string_view("area\0", 5)};
  for (std::string_view text : cases) {
    SCOPED_TRACE(std::string(text));
    const Result<uint8_t> parsed = parse_algorithm(text);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error().kind, ErrorKind::value_error);
    EXPECT_EQ(parsed.error().message, "algorithm must be 'nearest', 'bilinear', or 'area'");
  }
}

// Weights are overlaps on a grid of source x out units, where a source pixel spans out units and
// an output pixel spans source units. For 5 -> 2, output 0 covers units 0 to 5 and source pixels
// are 2 wide, giving 2, 2 and 1; source pixel 2 straddles the boundary and gives its other unit to
// output 1. An output size of zero gives an empty list.
TEST(AreaAxisWeights, Examples) {
  struct Case {
    uint64_t source, out;
    std::vector<Pairs> expected;
  };
  const Case cases[] = {
      {5, 2, {{{0, 2}, {1, 2}, {2, 1}}, {{2, 1}, {3, 2}, {4, 2}}}},
      {2, 5, {{{0, 2}}, {{0, 2}}, {{0, 1}, {1, 1}}, {{1, 2}}, {{1, 2}}}},
      {3, 3, {{{0, 3}}, {{1, 3}}, {{2, 3}}}},
      {4, 1, {{{0, 1}, {1, 1}, {2, 1}, {3, 1}}}},
      {1, 3, {{{0, 1}}, {{0, 1}}, {{0, 1}}}},
      {7, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.out));
    EXPECT_EQ(area_axis_weights(c.source, c.out), c.expected);
  }
}

TEST(AreaAxisWeights, MatchesOverlapOfEverySourcePixel) {
  // The fixed seed makes a failing trial repeatable. Sizes run from 1 to 64 on both sides, so
  // shrinking, enlarging and equal sizes can all come up.
  std::mt19937_64 rng(11);
  for (int trial = 0; trial < 300; ++trial) {
    const uint64_t source = rng() % 64 + 1, out = rng() % 64 + 1;
    SCOPED_TRACE(std::to_string(source) + " -> " + std::to_string(out));
    const auto weights = area_axis_weights(source, out);
    ASSERT_EQ(weights.size(), out);
    for (uint64_t i = 0; i < out; ++i) {
      ASSERT_EQ(weights[i], test::ref_axis_overlaps(source, out, i)) << "index " << i;
      uint64_t sum = 0;
      for (const auto& pair : weights[i]) sum += pair.second;
      // An output pixel is source units long and the source pixels tile it without gap or overlap,
      // so its weights must add up to exactly source.
      EXPECT_EQ(sum, source);
    }
  }
}

// Index i maps to floor(i * source / out). For 5 -> 2 that is 0 and floor(2.5) = 2; for 2 -> 5 it
// is 0, 0.4, 0.8, 1.2 and 1.6 rounded down.
TEST(NearestTables, FloorOfTopLeftCornerOverTheSource) {
  Geometry g = area_geometry(5, 2, 2, 5);
  g.algorithm = kNearest;
  PreprocessPlan plan = plan_for(g);
  EXPECT_EQ(plan.nearest_rows, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(plan.nearest_cols, (std::vector<uint64_t>{0, 0, 0, 1, 1}));

  // Crop mode indexes the cropped source: 9 - 4 = 5 rows, 6 - 4 = 2 columns.
  g = area_geometry(9, 6, 2, 5, {1, 3, 2, 2});
  g.algorithm = kNearest;
  plan = plan_for(g);
  // The same values as without a crop: the top and left offsets of 1 and 2 are not part of these
  // tables, so their user has to add them.
  EXPECT_EQ(plan.nearest_rows, (std::vector<uint64_t>{0, 2}));
  EXPECT_EQ(plan.nearest_cols, (std::vector<uint64_t>{0, 0, 0, 1, 1}));
}

// Pixel centres are aligned: position = (j + 0.5) * source / out - 0.5, clamped to the source. For
// 2 -> 4 this gives -0.25, 0.25, 0.75 and 1.25; the first clamps to 0, the last to 1, where lo and
// hi meet and frac is 0.
TEST(BilinearTables, Examples) {
  struct Case {
    uint64_t source, out;
    std::vector<BilinearTap> expected;
  };
  const Case cases[] = {
      {4, 2, {{0, 1, 0.5}, {2, 3, 0.5}}},
      {2, 4, {{0, 1, 0.0}, {0, 1, 0.25}, {0, 1, 0.75}, {1, 1, 0.0}}},
      {1, 3, {{0, 0, 0.0}, {0, 0, 0.0}, {0, 0, 0.0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.source) + " -> " + std::to_string(c.out));
    // The same axis both ways: as rows (width 1 -> 1) and as columns.
    Geometry g = area_geometry(c.source, 1, c.out, 1);
    g.algorithm = kBilinear;
    const PreprocessPlan rows = plan_for(g);
    g = area_geometry(1, c.source, 1, c.out);
    g.algorithm = kBilinear;
    const PreprocessPlan cols = plan_for(g);
    for (const std::vector<BilinearTap>* table : {&rows.bilinear_rows, &cols.bilinear_cols}) {
      ASSERT_EQ(table->size(), c.expected.size());
      for (size_t j = 0; j < c.expected.size(); ++j) {
        SCOPED_TRACE("index " + std::to_string(j));
        EXPECT_EQ((*table)[j].lo, c.expected[j].lo);
        EXPECT_EQ((*table)[j].hi, c.expected[j].hi);
        // Exact comparison works because the expected fractions 0, 0.25, 0.5 and 0.75 have exact
        // binary forms.
        EXPECT_EQ((*table)[j].frac, c.expected[j].frac);
      }
    }
  }
}

TEST(PlanFields, StoredAsPassedOrComputed) {
  struct Case {
    const char* name;
    bool mask;
    uint8_t algorithm;
    uint64_t channels;
    uint64_t source_h, source_w;
  };
  // Crop mode shrinks the source to 10 - 1 - 2 = 7 by 20 - 3 - 4 = 13, while mask mode keeps the
  // full 10 x 20 and leaves the border to be marked in the taps.
  const Case cases[] = {
      {"crop area gray", false, kArea, 1, 7, 13},
      {"mask bilinear rgb", true, kBilinear, 3, 10, 20},
      {"crop nearest, channels kept", false, kNearest, 2, 7, 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const PreprocessPlan plan =
        build_preprocess_plan(10, 20, 4, 6, c.channels, {1, 2, 3, 4}, c.mask, 77, c.algorithm);
    EXPECT_EQ(plan.raw_height, 10u);
    EXPECT_EQ(plan.raw_width, 20u);
    EXPECT_EQ(plan.source_height, c.source_h);
    EXPECT_EQ(plan.source_width, c.source_w);
    EXPECT_EQ(plan.out_height, 4u);
    EXPECT_EQ(plan.out_width, 6u);
    EXPECT_EQ(plan.out_channels, c.channels);
    EXPECT_EQ(plan.crop.top, 1u);
    EXPECT_EQ(plan.crop.bottom, 2u);
    EXPECT_EQ(plan.crop.left, 3u);
    EXPECT_EQ(plan.crop.right, 4u);
    EXPECT_EQ(plan.mask_crop, c.mask);
    EXPECT_EQ(plan.algorithm, c.algorithm);
    EXPECT_EQ(plan.crop_fill, 77);
    EXPECT_EQ(plan.area_divisor, c.source_h * c.source_w);
    // Nearest and bilinear tables exist for every algorithm; area ones only for area.
    EXPECT_EQ(plan.nearest_rows.size(), 4u);
    EXPECT_EQ(plan.nearest_cols.size(), 6u);
    EXPECT_EQ(plan.bilinear_rows.size(), 4u);
    EXPECT_EQ(plan.bilinear_cols.size(), 6u);
    // One range per output pixel: 4 x 6 = 24.
    EXPECT_EQ(plan.area_ranges.size(), c.algorithm == kArea ? 24u : 0u);
    EXPECT_EQ(plan.area_taps.empty(), c.algorithm != kArea);
    // The remaining tables belong to special geometries such as 240x320 to 84x84, so they must
    // stay empty for this size.
    EXPECT_TRUE(plan.pattern_taps.empty());
    EXPECT_TRUE(plan.compact_pixels.empty());
    EXPECT_TRUE(plan.tiles.empty());
  }
}

TEST(PlanFields, PackedOkUpToDivisor8224) {
  struct Case {
    uint64_t raw_h, raw_w;
    bool packed_ok;
  };
  // The first two cases sit on either side of the limit: 32 x 257 = 8224 is still packed, 25 x 329
  // = 8225 is not.
  const Case cases[] = {{32, 257, true}, {25, 329, false}, {1, 1, true}, {60, 100, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.raw_h) + "x" + std::to_string(c.raw_w));
    const PreprocessPlan plan = plan_for(area_geometry(c.raw_h, c.raw_w, 3, 3));
    EXPECT_EQ(plan.area_divisor, c.raw_h * c.raw_w);
    EXPECT_EQ(plan.packed_ok, c.packed_ok);
  }
}

TEST(PlanFields, ZeroOutputSizeGivesEmptyTables) {
  struct Case {
    uint64_t out_h, out_w;
    uint8_t algorithm;
  };
  const Case cases[] = {
      {0, 5, kArea}, {4, 0, kArea}, {0, 0, kArea}, {0, 5, kBilinear}, {4, 0, kNearest}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.out_h) + "x" + std::to_string(c.out_w) + " algorithm " +
                 std::to_string(c.algorithm));
    const PreprocessPlan plan =
        build_preprocess_plan(10, 20, c.out_h, c.out_w, 1, {1, 2, 3, 4}, false, 0, c.algorithm);
    // The axes are independent: with 0 x 5 the row tables are empty but the column tables keep
    // five entries. Area tables are per pixel, so one zero axis empties them.
    EXPECT_EQ(plan.nearest_rows.size(), c.out_h);
    EXPECT_EQ(plan.bilinear_rows.size(), c.out_h);
    EXPECT_EQ(plan.nearest_cols.size(), c.out_w);
    EXPECT_EQ(plan.bilinear_cols.size(), c.out_w);
    EXPECT_TRUE(plan.area_taps.empty());
    EXPECT_TRUE(plan.area_ranges.empty());
    // The divisor comes from the cropped source, 7 x 13, and is set even when there is no output
    // pixel to divide.
    EXPECT_EQ(plan.area_divisor, 7u * 13u);
  }
}

TEST(PlanFields, DropEmptiesEveryTable) {
  // This geometry also fills tiles and compact_pixels, so the checks on those two after the drop
  // start from tables that held something.
  PreprocessPlan plan = build_preprocess_plan(240, 320, 84, 84, 1, {}, false, 0, kArea);
  drop_preprocess_plan(plan);
  EXPECT_TRUE(plan.nearest_rows.empty());
  EXPECT_TRUE(plan.nearest_cols.empty());
  EXPECT_TRUE(plan.bilinear_rows.empty());
  EXPECT_TRUE(plan.bilinear_cols.empty());
  EXPECT_TRUE(plan.area_taps.empty());
  EXPECT_TRUE(plan.area_ranges.empty());
  EXPECT_TRUE(plan.pattern_taps.empty());
  EXPECT_TRUE(plan.compact_pixels.empty());
  EXPECT_TRUE(plan.tiles.empty());
}

// Every pixel's taps, in order, are the product of its row and column overlaps
// over the source rectangle, row by row, with the crop offset or mask folded in.
TEST(AreaTaps, MatchSourceRectangleOfEveryPixel) {
  std::mt19937_64 rng(5);
  for (int trial = 0; trial < 200; ++trial) {
    const uint64_t raw_h = rng() % 40 + 1, raw_w = rng() % 40 + 1;
    const uint64_t top = rng() % raw_h, left = rng() % raw_w;
    // Each upper bound is what the opposite side left over, so at least one row and one column
    // survive. With raw_h = 10 and top = 4, bottom is 0 to 5 and leaves between 6 and 1 rows.
    const Crop crop{top, rng() % (raw_h - top), left, rng() % (raw_w - left)};
    const Geometry g =
        area_geometry(raw_h, raw_w, rng() % 40 + 1, rng() % 40 + 1, crop, trial % 2 == 1);
    SCOPED_TRACE(g.describe());
    const PreprocessPlan plan = plan_for(g);
    // The size being resampled: the cropped rectangle in crop mode, the whole raw frame in mask
    // mode.
    const uint64_t sh = g.source_height(), sw = g.source_width();
    ASSERT_EQ(plan.area_divisor, sh * sw);
    ASSERT_EQ(plan.area_ranges.size(), g.out_height * g.out_width);
    // Where the next range must begin. Ranges follow each other in row-major order without gap or
    // overlap, and the final check shows that no tap is left over behind the last one.
    uint32_t next = 0;
    for (uint64_t row = 0; row < g.out_height; ++row) {
      for (uint64_t col = 0; col < g.out_width; ++col) {
        const TapRange range = plan.area_ranges[row * g.out_width + col];
        ASSERT_EQ(range.tap_begin, next) << "pixel " << row << "," << col;
        std::vector<std::pair<uint32_t, uint32_t>> expected;
        for (const auto& [ky, wy] : test::ref_axis_overlaps(sh, g.out_height, row)) {
          for (const auto& [kx, wx] : test::ref_axis_overlaps(sw, g.out_width, col)) {
            // In crop mode ky and kx count from the kept rectangle, so the crop offset is added
            // before flattening with the raw width, not the cropped one.
            uint64_t index = (ky + crop.top) * raw_w + crop.left + kx;
            if (g.mask_crop) {
              // In mask mode ky and kx are already raw coordinates. A tap in the border gets the
              // marker in place of its index but keeps its place and weight, so the tap count does
              // not depend on the mask.
              const bool masked = ky < crop.top || ky >= raw_h - crop.bottom || kx < crop.left ||
                                  kx >= raw_w - crop.right;
              index = masked ? kMaskedTap : ky * raw_w + kx;
            }
            // The weight is the product of the two axis overlaps. With sizes of at most 40 it
            // cannot exceed 40 x 40, so the cast loses nothing.
            expected.emplace_back(static_cast<uint32_t>(index), static_cast<uint32_t>(wy * wx));
          }
        }
        // Must hold before the loop below, which indexes area_taps up to tap_end.
        ASSERT_LE(range.tap_end, plan.area_taps.size());
        ASSERT_EQ(range.tap_end - range.tap_begin, expected.size());
        for (size_t t = 0; t < expected.size(); ++t) {
          const AreaTap& tap = plan.area_taps[range.tap_begin + t];
          ASSERT_EQ(tap.source_index, expected[t].first) << "pixel " << row << "," << col;
          ASSERT_EQ(tap.weight, expected[t].second) << "pixel " << row << "," << col;
        }
        next = range.tap_end;
      }
    }
    EXPECT_EQ(next, plan.area_taps.size());
  }
}

TEST(AreaTaps, SixtyByHundredToTwentyByThirty) {
  // The weights share a factor here (20 for the rows, 10 for the columns), yet the divisor stays
  // at 60 x 100 = 6000: a common factor alone does not cause the reduction seen for 240x320.
  const PreprocessPlan plan = plan_for(area_geometry(60, 100, 20, 30));
  EXPECT_EQ(plan.area_divisor, 6000u);
  EXPECT_EQ(plan.area_ranges.size(), 600u);
  // 3 rows x 10/3 columns: 3 x 4 or 3 x 5 source pixels, each weighing 20 x 30 in total.
  for (uint64_t sum : pixel_weight_sums(plan)) ASSERT_EQ(sum, 6000u);
  EXPECT_TRUE(plan.compact_pixels.empty());
  EXPECT_TRUE(plan.tiles.empty());
}

TEST(AreaTaps, CropModeOffsetsIntoTheRawFrame) {
  // Output = source size, so each pixel has one tap on its own source pixel.
  const PreprocessPlan plan = plan_for(area_geometry(10, 20, 7, 13, {1, 2, 3, 4}));
  EXPECT_EQ(plan.source_height, 7u);
  EXPECT_EQ(plan.source_width, 13u);
  ASSERT_EQ(plan.area_ranges.size(), 7u * 13u);
  ASSERT_EQ(plan.area_taps.size(), 7u * 13u);
  // The first kept pixel is raw row 1, column 3: 1 x 20 + 3 = 23.
  EXPECT_EQ(plan.area_taps[0].source_index, 23u);
  for (uint32_t row = 0; row < 7; ++row) {
    for (uint32_t col = 0; col < 13; ++col) {
      const AreaTap& tap = plan.area_taps[plan.area_ranges[row * 13 + col].tap_begin];
      EXPECT_EQ(tap.source_index, (row + 1) * 20 + 3 + col);
      // A single tap carries the whole divisor, 7 x 13 = 91, so dividing gives the source value
      // back unchanged.
      EXPECT_EQ(tap.weight, 7u * 13u);
    }
  }
}

TEST(AreaTaps, MaskModeMarksBorderTapsAndKeepsTheirWeights) {
  // The unmasked plan of the same geometry gives each tap's raw pixel.
  const Crop crop{1, 2, 3, 4};
  // One size that shrinks the frame, one that keeps it and one that enlarges it.
  for (const auto& [out_h, out_w] : {std::pair<uint64_t, uint64_t>{4, 6}, {10, 20}, {13, 29}}) {
    SCOPED_TRACE(std::to_string(out_h) + "x" + std::to_string(out_w));
    const PreprocessPlan open = plan_for(area_geometry(10, 20, out_h, out_w, {}, true));
    const PreprocessPlan masked = plan_for(area_geometry(10, 20, out_h, out_w, crop, true));
    EXPECT_EQ(masked.source_height, 10u);
    EXPECT_EQ(masked.source_width, 20u);
    EXPECT_EQ(masked.area_divisor, 200u);
    ASSERT_EQ(masked.area_taps.size(), open.area_taps.size());
    for (size_t t = 0; t < open.area_taps.size(); ++t) {
      const uint32_t index = open.area_taps[t].source_index;
      const uint32_t y = index / 20, x = index % 20;
      // Crop {1, 2, 3, 4} of a 10 x 20 frame masks row 0, rows 8 and 9, columns 0 to 2 and columns
      // 16 to 19.
      const bool border = y == 0 || y >= 8 || x <= 2 || x >= 16;
      EXPECT_EQ(masked.area_taps[t].source_index, border ? kMaskedTap : index) << "tap " << t;
      EXPECT_EQ(masked.area_taps[t].weight, open.area_taps[t].weight) << "tap " << t;
    }
    // Masked taps still count towards the divisor of 200, so a pixel on the border is not
    // renormalised to its visible part.
    EXPECT_EQ(pixel_weight_sums(masked), pixel_weight_sums(open));
  }
}

TEST(SpecialGeometry, AreaTapAndRangeCounts) {
  const PreprocessPlan plan = build_preprocess_plan(240, 320, 84, 84, 1, {}, false, 0, kArea);
  // An axis has source + out - gcd(source, out) overlaps: 240 + 84 - 12 = 312 for the rows and 320
  // + 84 - 4 = 400 for the columns, and 312 x 400 = 124800.
  EXPECT_EQ(plan.area_taps.size(), 124800u);
  ASSERT_EQ(plan.area_ranges.size(), 7056u);
  // Each pixel covers 3 or 4 source rows by 4 or 5 source columns.
  for (const TapRange& range : plan.area_ranges) {
    std::set<uint32_t> rows, cols;
    for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
      rows.insert(plan.area_taps[t].source_index / 320);
      cols.insert(plan.area_taps[t].source_index % 320);
    }
    ASSERT_TRUE(rows.size() == 3 || rows.size() == 4) << rows.size();
    ASSERT_TRUE(cols.size() == 4 || cols.size() == 5) << cols.size();
    // Distinct rows times distinct columns equals the tap count, so the taps form a full
    // rectangle.
    ASSERT_EQ(rows.size() * cols.size(), range.tap_end - range.tap_begin);
  }
}

// Needs the gcd reduction and the tiles of the palette-indexed tables: the
// weights shrink by g = 48, so D = 76800 / 48.
TEST(SpecialGeometry, AreaWeightsReducedByTheirGcd) {
  const PreprocessPlan plan = build_preprocess_plan(240, 320, 84, 84, 1, {}, false, 0, kArea);
  EXPECT_EQ(plan.area_divisor, 1600u);
  // The reduction makes this possible: 1600 lies below the limit of 8224, the unreduced 76800 far
  // above it.
  EXPECT_TRUE(plan.packed_ok);
  EXPECT_EQ(plan.tiles.size(), kTileCount);
  EXPECT_EQ(plan.compact_pixels.size(), 7056u);
  for (uint64_t sum : pixel_weight_sums(plan)) ASSERT_EQ(sum, 1600u);
}

// Needs the tiles of the palette-indexed tables.
TEST(SpecialGeometry, NearestHasTilesButNoAreaTables) {
  const PreprocessPlan plan = build_preprocess_plan(240, 320, 84, 84, 3, {}, false, 0, kNearest);
  EXPECT_EQ(plan.tiles.size(), kTileCount);
  EXPECT_TRUE(plan.area_taps.empty());
  EXPECT_TRUE(plan.area_ranges.empty());
  EXPECT_TRUE(plan.pattern_taps.empty());
  EXPECT_TRUE(plan.compact_pixels.empty());
}

TEST(SpecialGeometry, OddCropIsNotReduced) {
  const PreprocessPlan plan =
      build_preprocess_plan(240, 320, 84, 84, 1, {3, 2, 5, 4}, false, 0, kArea);
  // The kept source is 235 x 311. Neither size shares a factor with 84, so there is nothing to
  // divide out and the divisor stays at 235 x 311 = 73085, too large for packing.
  EXPECT_EQ(plan.source_height, 235u);
  EXPECT_EQ(plan.source_width, 311u);
  EXPECT_EQ(plan.area_divisor, 73085u);
  EXPECT_FALSE(plan.packed_ok);
  ASSERT_EQ(plan.area_ranges.size(), 7056u);
  for (uint64_t sum : pixel_weight_sums(plan)) ASSERT_EQ(sum, 73085u);
}

// 210x160 to 84x84: the row weights are 42 x {2, 2, 1}, the column weights
// multiples of 4, so the separable divisor is 5 * 40 = 200 and every sum, with
// the rounding offset, fits sixteen bits.
TEST(SeparableTables, ReducedAxisWeights) {
  const PreprocessPlan plan = build_preprocess_plan(210, 160, 84, 84, 1, {}, false, 0, kArea);
  const AreaSeparable& sep = plan.separable;
  ASSERT_TRUE(sep.usable);
  EXPECT_EQ(sep.divisor, 200u);
  EXPECT_TRUE(sep.narrow_rows);
  // The largest sum of byte values is 255 x 200 = 51000, which leaves room below 65536 for the
  // rounding offset.
  EXPECT_TRUE(sep.narrow_sums);
  // The reciprocal of the divisor scaled by 2^16 and rounded down, here 327.
  EXPECT_EQ(sep.divide_multiplier, 65536u / 200u);
  // One entry more than there are rows, so that row_begin[r + 1] also closes the last row's taps.
  ASSERT_EQ(sep.row_begin.size(), 85u);
  for (uint64_t r = 0; r < 84; ++r) {
    uint64_t row_total = 0;
    for (uint32_t t = sep.row_begin[r]; t < sep.row_begin[r + 1]; ++t) {
      row_total += sep.row_taps[t].weight;
    }
    ASSERT_EQ(row_total, 5u) << r;
  }
  const std::vector<SeparableRowTap> first(sep.row_taps.begin(), sep.row_taps.begin() + 3);
  EXPECT_EQ(first[0].source_row, 0u);
  EXPECT_EQ(first[0].weight, 2u);
  EXPECT_EQ(first[1].weight, 2u);
  EXPECT_EQ(first[2].source_row, 2u);
  EXPECT_EQ(first[2].weight, 1u);
  for (uint64_t c = 0; c < 84; ++c) {
    uint64_t column_total = 0;
    for (uint64_t t = 0; t < sep.column_taps; ++t) {
      // Column weights lie in a flat table with the same number of slots for each output column.
      // Slots a column does not need must hold zero, or the total would not be 40.
      column_total += sep.column_weight[c * sep.column_taps + t];
    }
    ASSERT_EQ(column_total, 40u) << c;
  }
}

// Beyond the stack scratch of the separable kernels: no tables, the tap
// kernels serve the plan.
TEST(SeparableTables, NoneForWideOutputs) {
  // The source is 700 columns wide in the first two cases, and even an output of 3 columns gets no
  // tables. The third case is small but not an area resize.
  EXPECT_FALSE(build_preprocess_plan(4, 700, 2, 3, 1, {}, false, 0, kArea).separable.usable);
  EXPECT_FALSE(build_preprocess_plan(4, 700, 2, 350, 1, {}, false, 0, kArea).separable.usable);
  EXPECT_FALSE(build_preprocess_plan(4, 8, 2, 3, 1, {}, false, 0, kNearest).separable.usable);
}

// The runs the AVX-512 nearest kernel takes: they cover the kept columns in
// order, each output byte picks a loaded byte of its own pixel, and no load
// leaves the raw row. Short runs leave the table empty.
TEST(NearestRuns, CoverTheKeptColumnsWithinTheRow) {
  const struct {
    uint64_t raw_h, raw_w, out_h, out_w, channels;
    Crop crop;
    bool mask, expect_runs;
  } cases[] = {
      {210, 160, 84, 84, 1, {}, false, true},
      {210, 160, 84, 84, 3, {}, false, true},
      {240, 320, 84, 84, 3, {3, 2, 5, 4}, false, true},
      {210, 160, 84, 84, 1, {10, 20, 30, 7}, true, true},
      {4, 7, 5, 90, 3, {}, false, true},     // upscaled: pixels repeat
      {10, 400, 3, 20, 1, {}, false, false},  // one pixel per run
      {10, 20, 3, 20, 1, {0, 0, 19, 0}, true, false}};  // one kept column
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.raw_w) + " -> " + std::to_string(c.out_w) + " channels " +
                 std::to_string(c.channels) + (c.mask ? " mask" : ""));
    const PreprocessPlan plan = build_preprocess_plan(c.raw_h, c.raw_w, c.out_h, c.out_w,
                                                      c.channels, c.crop, c.mask, 0, kNearest);
    ASSERT_EQ(!plan.nearest_runs.empty(), c.expect_runs);
    // Each run owns 64 pick bytes, so a plan without runs must have no picks either.
    ASSERT_EQ(plan.nearest_picks.size(), 64 * plan.nearest_runs.size());
    if (!c.expect_runs) continue;
    // Spacing of pixels in the pick table: three bytes for RGB, otherwise four, of which the first
    // three are the channels. The pick for run 1, gray pixel 2, channel 1 is at 64 + 4 x 2 + 1 =
    // 73.
    const uint64_t stride = c.channels == 3 ? 3 : 4;
    uint64_t column = plan.nearest_col_begin;
    for (size_t k = 0; k < plan.nearest_runs.size(); ++k) {
      const NearestRun& run = plan.nearest_runs[k];
      // Runs must join up: each one starts at the column where the previous one ended.
      ASSERT_EQ(run.first, column);
      const uint64_t out_bytes = static_cast<uint64_t>(__builtin_popcountll(run.store_mask));
      // The stored bytes must be the lowest ones without holes. A full 64 is handled apart,
      // because shifting a 64-bit value by 64 is undefined.
      ASSERT_EQ(run.store_mask, out_bytes == 64 ? ~uint64_t{0} : (uint64_t{1} << out_bytes) - 1);
      const uint64_t pixels = c.channels == 3 ? out_bytes / 3 : out_bytes;
      ASSERT_GE(pixels, 1u);
      const uint64_t loaded = static_cast<uint64_t>(__builtin_popcountll(run.load_masks[0]) +
                                                    __builtin_popcountll(run.load_masks[1]));
      // run.source is a byte offset into a raw row of three bytes per pixel, so its end is
      // compared with raw_w * 3.
      ASSERT_LE(run.source + loaded, c.raw_w * 3);
      for (uint64_t p = 0; p < pixels; ++p) {
        for (uint64_t ch = 0; ch < 3; ++ch) {
          const uint64_t pick = plan.nearest_picks[64 * k + stride * p + ch];
          ASSERT_LT(pick, loaded);
          // A pick is relative to the start of the load; adding run.source must lead back to the
          // byte that nearest_col_offset names for this column and channel.
          ASSERT_EQ(run.source + pick, plan.nearest_col_offset[column + p] + ch);
        }
      }
      column += pixels;
    }
    ASSERT_EQ(column, plan.nearest_col_end);
  }
}

}  // namespace
}  // namespace etg
