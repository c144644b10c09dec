/*
 * Checks the lookup tables that a preprocessing plan carries for one fixed geometry, 240 by 320
 * raw pixels reduced to 84 by 84. Most tests build a plan through a shared helper and compare its
 * compact pixel records, pattern store and tiles either with fixed numbers or with the plan's own
 * area taps, which serve as the reference. A record points into the shared store with a half-open
 * range and adds its own base, so records and store have to be read together. Random crops extend
 * the fixed cases, and the last tests cover plans that get tiles only or none of these tables.
 */
#include "preprocess/indexed_tables.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "preprocess/plan.h"

namespace etg {
namespace {

constexpr uint64_t kRawPixels = kSpecialRawHeight * kSpecialRawWidth;

// The single output channel and zero fill are the same for each plan built here; only crop, crop
// mode and algorithm vary.
PreprocessPlan special_plan(Crop crop, bool mask_crop, uint8_t algorithm = kArea) {
  return build_preprocess_plan(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize,
                               kSpecialOutSize, 1, crop, mask_crop, 0, algorithm);
}

std::string crop_text(const Crop& c, bool mask_crop) {
  return (mask_crop ? "mask " : "crop ") + std::to_string(c.top) + "," + std::to_string(c.bottom) +
         "," + std::to_string(c.left) + "," + std::to_string(c.right);
}

Crop random_crop(std::mt19937_64& rng) {
  std::uniform_int_distribution<uint64_t> rows(0, 60);
  std::uniform_int_distribution<uint64_t> cols(0, 80);
  // Opposite edges take at most 60 + 60 rows and 80 + 80 columns, so at least 120 rows and 160
  // columns remain. Braces evaluate the four draws left to right, which keeps the crop sequence
  // fixed for a given generator and library.
  return Crop{rows(rng), rows(rng), cols(rng), cols(rng)};
}

// Counting distinct ranges equals counting distinct patterns only while the store holds no pattern
// twice, a property that RecordsDecodeToAreaTapsOnRandomCrops checks separately. An empty range
// counts as one pattern.
size_t distinct_patterns(const PreprocessPlan& plan) {
  std::set<std::pair<uint32_t, uint32_t>> ranges;
  for (const CompactAreaPixel& p : plan.compact_pixels)
    ranges.emplace(p.pattern_start, p.pattern_end);
  return ranges.size();
}

bool same_tile(const FrameTile& a, const FrameTile& b) {
  return a.sample_offsets == b.sample_offsets && a.source_row_begin == b.source_row_begin &&
         a.source_row_end == b.source_row_end && a.source_col_begin == b.source_col_begin &&
         a.source_col_end == b.source_col_end && a.out_row_begin == b.out_row_begin &&
         a.out_row_end == b.out_row_end && a.out_col_begin == b.out_col_begin &&
         a.out_col_end == b.out_col_end;
}

struct DivisorCase {
  Crop crop;
  bool mask_crop;
  // Common factor removed from the weights, so g * divisor equals the source area: 48 * 1600 = 240
  // * 320.
  uint64_t g;
  uint64_t divisor;
  // Expected flag; in these cases it holds for divisors up to 1600 and not for 23925 or 73085.
  bool packed_ok;
};

TEST(IndexedTablesTest, WeightGcdAndDivisor) {
  // Cutting {3, 2, 5, 4} leaves 235 by 311 = 73085 source pixels with no common factor to remove.
  // Cutting {156, 0, 236, 0} leaves 84 by 84, where each output pixel is one source pixel and the
  // divisor falls to 1. The masked case keeps the full 76800 pixels and so matches the uncropped
  // one.
  const DivisorCase cases[] = {
      {{0, 0, 0, 0}, false, 48, 1600, true},   {{3, 2, 5, 4}, false, 1, 73085, false},
      {{0, 15, 0, 1}, false, 3, 23925, false}, {{12, 12, 8, 8}, false, 48, 1368, true},
      {{1, 1, 1, 1}, false, 84, 901, true},    {{156, 0, 236, 0}, false, 7056, 1, true},
      {{10, 20, 0, 0}, true, 48, 1600, true},
  };
  for (const DivisorCase& c : cases) {
    SCOPED_TRACE(crop_text(c.crop, c.mask_crop));
    const PreprocessPlan plan = special_plan(c.crop, c.mask_crop);
    EXPECT_EQ(plan.area_divisor, c.divisor);
    // The plan does not expose g here, so it is recovered from the source area and the reduced
    // divisor.
    EXPECT_EQ(plan.source_width * plan.source_height / plan.area_divisor, c.g);
    EXPECT_EQ(plan.packed_ok, c.packed_ok);
    ASSERT_EQ(plan.compact_pixels.size(), 7056u);
    // Reduced weights, masked ones included, still sum to D at every pixel.
    for (size_t k = 0; k < plan.compact_pixels.size(); ++k) {
      const CompactAreaPixel& p = plan.compact_pixels[k];
      uint64_t sum = p.masked_weight;
      for (uint32_t j = p.pattern_start; j < p.pattern_end; ++j) sum += plan.pattern_taps[j].weight;
      ASSERT_EQ(sum, c.divisor) << "pixel " << k;
    }
  }
}

TEST(IndexedTablesTest, UncroppedPatternStore) {
  const PreprocessPlan plan = special_plan({}, false);
  // An output column spans 320 / 84 = 80 / 21 source columns, so column alignment repeats after 21
  // outputs. Rows span 20 / 7 and repeat after 7, giving 21 * 7 = 147 alignments.
  EXPECT_EQ(distinct_patterns(plan), 147u);
  // One column period has 80 source columns, 20 of them split between two outputs, so 100 column
  // taps. One row period has 20 + 6 = 26 row taps, and 100 * 26 = 2600.
  EXPECT_EQ(plan.pattern_taps.size(), 2600u);

  struct Record {
    size_t index;
    uint32_t base, start, end;
  };
  // Pixel 0 touches 4 columns and 3 rows, hence 12 taps. Pixel 1 starts inside column 3 at 3.81
  // and ends at 7.62, touching 5 columns, hence 15 taps and the range 12 to 27.
  for (const Record& r : {Record{0, 0, 0, 12}, Record{1, 3, 12, 27}, Record{2, 7, 27, 42}}) {
    SCOPED_TRACE(r.index);
    const CompactAreaPixel& p = plan.compact_pixels[r.index];
    EXPECT_EQ(p.base, r.base);
    EXPECT_EQ(p.pattern_start, r.start);
    EXPECT_EQ(p.pattern_end, r.end);
    EXPECT_EQ(p.masked_weight, 0u);
  }
  // A fully covered source pixel weighs 84 * 84 / 48 = 147. Column 3 is covered for only 68 of 84
  // units, so it weighs 84 * 68 / 48 = 119. Offset 320 is the first column of the next raw row.
  const std::pair<uint32_t, uint32_t> first_taps[] = {
      {0, 147}, {1, 147}, {2, 147}, {3, 119}, {320, 147}};
  for (size_t j = 0; j < std::size(first_taps); ++j) {
    SCOPED_TRACE(j);
    EXPECT_EQ(plan.pattern_taps[j].offset, first_taps[j].first);
    EXPECT_EQ(plan.pattern_taps[j].weight, first_taps[j].second);
  }
}

TEST(IndexedTablesTest, OffsetCropSharesNoPattern) {
  const PreprocessPlan plan = special_plan({3, 2, 5, 4}, false);
  // Neither 235 nor 311 shares a factor with 84, so no alignment repeats in either direction and
  // each of the 84 * 84 pixels needs its own pattern.
  EXPECT_EQ(distinct_patterns(plan), 7056u);
}

TEST(IndexedTablesTest, MaskModeRecords) {
  const PreprocessPlan plan = special_plan({10, 20, 0, 0}, true);
  // Output row 0 reads raw rows 0 to 2, all within the 10 masked rows. Nothing is left to sample,
  // so the base is 0, the range is empty and the whole divisor is masked weight.
  const CompactAreaPixel& masked = plan.compact_pixels[0];
  EXPECT_EQ(masked.base, 0u);
  EXPECT_EQ(masked.pattern_start, masked.pattern_end);
  EXPECT_EQ(masked.masked_weight, 1600u);

  // Output row 3 covers raw rows 8.57 to 11.43, and the mask ends at row 10, exactly halfway. Rows
  // 10 and 11 with 4 columns each leave 8 taps, the base is 10 * 320 = 3200, and half of 1600 is
  // masked.
  const CompactAreaPixel& edge = plan.compact_pixels[3 * 84];
  EXPECT_EQ(edge.base, 3200u);
  EXPECT_EQ(edge.pattern_end - edge.pattern_start, 8u);
  EXPECT_EQ(edge.masked_weight, 800u);

  // Every all-masked pixel reuses the first empty pattern.
  for (size_t k = 1; k < plan.compact_pixels.size(); ++k) {
    const CompactAreaPixel& p = plan.compact_pixels[k];
    // Masked weight equal to the divisor means no unmasked tap is left, since the weights of a
    // pixel sum to the divisor.
    if (p.masked_weight == plan.area_divisor) {
      ASSERT_EQ(p.pattern_start, masked.pattern_start) << "pixel " << k;
      ASSERT_EQ(p.pattern_end, masked.pattern_end) << "pixel " << k;
    }
  }
}

// The compact records decode to exactly the reduced area taps, and the store
// holds each distinct pattern once, appended at its first use in raster order.
TEST(IndexedTablesTest, RecordsDecodeToAreaTapsOnRandomCrops) {
  std::mt19937_64 rng(0x1b04);
  for (int trial = 0; trial < 24; ++trial) {
    const bool mask_crop = trial % 2 == 1;
    const Crop crop = random_crop(rng);
    SCOPED_TRACE(crop_text(crop, mask_crop));
    const PreprocessPlan plan = special_plan(crop, mask_crop);
    ASSERT_EQ(plan.compact_pixels.size(), plan.area_ranges.size());

    // Maps each pattern, as base-relative offsets and weights, to the store range of its first
    // use.
    std::map<std::vector<std::pair<uint32_t, uint32_t>>, std::pair<uint32_t, uint32_t>> stored;
    // End of the store as far as the records seen so far account for it; a new pattern has to
    // start exactly here.
    uint32_t store_end = 0;
    for (size_t k = 0; k < plan.compact_pixels.size(); ++k) {
      const CompactAreaPixel& p = plan.compact_pixels[k];
      const TapRange& range = plan.area_ranges[k];
      std::vector<std::pair<uint32_t, uint32_t>> expected;
      uint64_t masked = 0;
      for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
        const AreaTap& tap = plan.area_taps[t];
        // Masked taps carry a marker instead of a raw index, so only their weight is collected.
        if (tap.source_index == kMaskedTap) {
          masked += tap.weight;
        } else {
          expected.emplace_back(tap.source_index, tap.weight);
        }
      }
      ASSERT_EQ(p.base, expected.empty() ? 0u : expected.front().first) << "pixel " << k;
      ASSERT_EQ(p.masked_weight, masked) << "pixel " << k;
      // Checked before decoding, because the loop below indexes the store up to this end.
      ASSERT_LE(p.pattern_end, plan.pattern_taps.size());
      std::vector<std::pair<uint32_t, uint32_t>> decoded;
      for (uint32_t j = p.pattern_start; j < p.pattern_end; ++j) {
        decoded.emplace_back(p.base + plan.pattern_taps[j].offset, plan.pattern_taps[j].weight);
        ASSERT_LT(decoded.back().first, kRawPixels);
      }
      ASSERT_EQ(decoded, expected) << "pixel " << k;

      // Subtracting the base makes pixels at different places comparable: two with the same
      // alignment yield the same key.
      std::vector<std::pair<uint32_t, uint32_t>> relative;
      for (const auto& [index, weight] : expected) relative.emplace_back(index - p.base, weight);
      // On a repeated key, emplace leaves the map unchanged and returns the earlier entry, so the
      // range of the first use is what later pixels are compared with.
      const auto [it, first_use] =
          stored.emplace(relative, std::make_pair(p.pattern_start, p.pattern_end));
      if (first_use) {
        ASSERT_EQ(p.pattern_start, store_end) << "new pattern not appended, pixel " << k;
        store_end = p.pattern_end;
      } else {
        ASSERT_EQ(it->second, std::make_pair(p.pattern_start, p.pattern_end))
            << "repeated pattern stored again, pixel " << k;
      }
    }
    // Catches taps left at the end of the store that no record refers to.
    EXPECT_EQ(store_end, plan.pattern_taps.size());
  }
}

TEST(IndexedTablesTest, HashSeedDoesNotChangeThePlan) {
  for (const bool mask_crop : {false, true}) {
    const Crop crop = mask_crop ? Crop{10, 20, 7, 3} : Crop{0, 0, 0, 0};
    SCOPED_TRACE(crop_text(crop, mask_crop));
    const PreprocessPlan built = special_plan(crop, mask_crop);
    const uint64_t g = built.source_width * built.source_height / built.area_divisor;
    // The seed may alter how patterns are hashed but not their order or ranges, so the extremes 0
    // and all ones are tried along with values between.
    for (const uint64_t seed :
         {uint64_t{0}, uint64_t{1}, uint64_t{0x9E3779B97F4A7C15}, ~uint64_t{0}}) {
      SCOPED_TRACE(seed);
      // Rebuild from the unreduced taps, as the builder's step 4 sees them.
      PreprocessPlan plan = built;
      // Emptied so that the comparisons below see only what this call builds; the fresh copy per
      // seed also keeps the weights from being multiplied by g twice.
      plan.pattern_taps.clear();
      plan.compact_pixels.clear();
      plan.tiles.clear();
      for (AreaTap& tap : plan.area_taps) tap.weight *= static_cast<uint32_t>(g);
      EXPECT_EQ(detail::build_indexed_tables_with_seed(plan, seed), g);
      ASSERT_EQ(plan.pattern_taps.size(), built.pattern_taps.size());
      for (size_t j = 0; j < plan.pattern_taps.size(); ++j) {
        ASSERT_EQ(plan.pattern_taps[j].offset, built.pattern_taps[j].offset) << j;
        ASSERT_EQ(plan.pattern_taps[j].weight, built.pattern_taps[j].weight) << j;
      }
      ASSERT_EQ(plan.compact_pixels.size(), built.compact_pixels.size());
      for (size_t k = 0; k < plan.compact_pixels.size(); ++k) {
        const CompactAreaPixel& a = plan.compact_pixels[k];
        const CompactAreaPixel& b = built.compact_pixels[k];
        ASSERT_TRUE(a.base == b.base && a.pattern_start == b.pattern_start &&
                    a.pattern_end == b.pattern_end && a.masked_weight == b.masked_weight)
            << k;
      }
    }
  }
}

TEST(IndexedTablesTest, UncroppedTileSpans) {
  // Each tile covers 12 output pixels, and its span is rounded outwards to whole source pixels.
  // Output columns 12 to 24 map to 45.71 to 91.43, giving {45, 92}. Neighbouring spans overlap by
  // one where a boundary falls inside a source pixel.
  const std::pair<uint64_t, uint64_t> col_spans[] = {{0, 46},    {45, 92},   {91, 138}, {137, 183},
                                                     {182, 229}, {228, 275}, {274, 320}};
  const std::pair<uint64_t, uint64_t> row_spans[] = {{0, 35},    {34, 69},   {68, 103}, {102, 138},
                                                     {137, 172}, {171, 206}, {205, 240}};
  // Mask mode keeps the uncropped source, so its tiles are the same whatever the crop.
  const std::pair<Crop, bool> plans[] = {{{0, 0, 0, 0}, false}, {{10, 20, 6, 9}, true}};
  for (const auto& [crop, mask_crop] : plans) {
    SCOPED_TRACE(crop_text(crop, mask_crop));
    const PreprocessPlan plan = special_plan(crop, mask_crop);
    ASSERT_EQ(plan.tiles.size(), kTileCount);
    for (size_t t = 0; t < kTileCount; ++t) {
      SCOPED_TRACE(t);
      const FrameTile& tile = plan.tiles[t];
      EXPECT_EQ(tile.source_row_begin, row_spans[t / 7].first);
      EXPECT_EQ(tile.source_row_end, row_spans[t / 7].second);
      EXPECT_EQ(tile.source_col_begin, col_spans[t % 7].first);
      EXPECT_EQ(tile.source_col_end, col_spans[t % 7].second);
      EXPECT_EQ(tile.out_row_begin, 12 * (t / 7));
      EXPECT_EQ(tile.out_row_end, 12 * (t / 7) + 12);
      EXPECT_EQ(tile.out_col_begin, 12 * (t % 7));
      EXPECT_EQ(tile.out_col_end, 12 * (t % 7) + 12);
    }
    // Offsets index the raw frame row by row: 1297 = 4 * 320 + 17 is row 4, column 17.
    const std::array<uint32_t, 8> first = {0, 1297, 2594, 4165, 5463, 6760, 8331, 9628};
    // The last tile is also 35 by 46, so these are the first tile's offsets shifted by its corner,
    // 205 * 320 + 274 = 65874.
    const std::array<uint32_t, 8> last = {65874, 67171, 68468, 70039, 71337, 72634, 74205, 75502};
    EXPECT_EQ(plan.tiles[0].sample_offsets, first);
    EXPECT_EQ(plan.tiles[48].sample_offsets, last);
  }
}

TEST(IndexedTablesTest, CroppedTileCarriesCropOffset) {
  const PreprocessPlan plan = special_plan({3, 2, 5, 4}, false);
  const FrameTile& tile = plan.tiles[0];
  // Spans are in raw coordinates, with the crop origin added. The tile reaches 12 * 235 / 84 =
  // 33.57 rows, rounded up to 34, so it ends at 3 + 34 = 37; columns end at 5 + 45 = 50. The first
  // sample is 3 * 320 + 5 = 965.
  EXPECT_EQ(tile.source_row_begin, 3u);
  EXPECT_EQ(tile.source_row_end, 37u);
  EXPECT_EQ(tile.source_col_begin, 5u);
  EXPECT_EQ(tile.source_col_end, 50u);
  EXPECT_EQ(tile.sample_offsets[0], 965u);
}

// Every raw pixel that a tile's output pixels read lies inside its source
// rectangle, and every sample lies inside it too, sample 0 at the corner.
TEST(IndexedTablesTest, TilesContainTheirTapsOnRandomCrops) {
  std::mt19937_64 rng(0x7115);
  for (int trial = 0; trial < 16; ++trial) {
    const bool mask_crop = trial % 2 == 1;
    const Crop crop = random_crop(rng);
    SCOPED_TRACE(crop_text(crop, mask_crop));
    const PreprocessPlan plan = special_plan(crop, mask_crop);
    ASSERT_EQ(plan.tiles.size(), kTileCount);
    // Counts how many tiles claim each output pixel; the final loop requires exactly one, so tiles
    // neither overlap nor leave gaps in the output.
    std::vector<int> covered(84 * 84, 0);
    for (const FrameTile& tile : plan.tiles) {
      ASSERT_LT(tile.source_row_begin, tile.source_row_end);
      ASSERT_LT(tile.source_col_begin, tile.source_col_end);
      ASSERT_LE(tile.source_row_end, kSpecialRawHeight);
      ASSERT_LE(tile.source_col_end, kSpecialRawWidth);
      EXPECT_EQ(tile.sample_offsets[0],
                tile.source_row_begin * kSpecialRawWidth + tile.source_col_begin);
      for (uint32_t offset : tile.sample_offsets) {
        const uint64_t y = offset / kSpecialRawWidth;
        const uint64_t x = offset % kSpecialRawWidth;
        EXPECT_TRUE(y >= tile.source_row_begin && y < tile.source_row_end &&
                    x >= tile.source_col_begin && x < tile.source_col_end)
            << offset;
      }
      for (uint64_t r = tile.out_row_begin; r < tile.out_row_end; ++r) {
        for (uint64_t c = tile.out_col_begin; c < tile.out_col_end; ++c) {
          ++covered[r * 84 + c];
          const TapRange& range = plan.area_ranges[r * 84 + c];
          for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
            const AreaTap& tap = plan.area_taps[t];
            // The marker is no raw index, and splitting it into row and column would give a
            // meaningless position.
            if (tap.source_index == kMaskedTap) continue;
            const uint64_t y = tap.source_index / kSpecialRawWidth;
            const uint64_t x = tap.source_index % kSpecialRawWidth;
            ASSERT_TRUE(y >= tile.source_row_begin && y < tile.source_row_end &&
                        x >= tile.source_col_begin && x < tile.source_col_end)
                << "output (" << r << ", " << c << ") reads raw (" << y << ", " << x << ")";
          }
        }
      }
    }
    for (size_t k = 0; k < covered.size(); ++k) ASSERT_EQ(covered[k], 1) << "output pixel " << k;
  }
}

TEST(IndexedTablesTest, NearestAndBilinearGetTilesOnly) {
  // The area plan with the same crop is the reference, because tile spans and samples follow from
  // the geometry and not from the algorithm.
  const PreprocessPlan area = special_plan({3, 2, 5, 4}, false);
  for (const uint8_t algorithm : {uint8_t{kNearest}, uint8_t{kBilinear}}) {
    // Cast so that the trace shows a number rather than a character.
    SCOPED_TRACE(static_cast<int>(algorithm));
    const PreprocessPlan plan = special_plan({3, 2, 5, 4}, false, algorithm);
    EXPECT_EQ(plan.area_divisor, 1u);
    EXPECT_TRUE(plan.area_taps.empty());
    EXPECT_TRUE(plan.pattern_taps.empty());
    EXPECT_TRUE(plan.compact_pixels.empty());
    ASSERT_EQ(plan.tiles.size(), kTileCount);
    for (size_t t = 0; t < kTileCount; ++t)
      EXPECT_TRUE(same_tile(plan.tiles[t], area.tiles[t])) << t;
  }
}

TEST(IndexedTablesTest, OtherGeometriesGetNoIndexedTables) {
  // One output column fewer is enough to lose the tables. The weights also stay unreduced, so the
  // divisor is the full 76800 instead of 1600.
  const PreprocessPlan plan = build_preprocess_plan(240, 320, 84, 83, 1, Crop{}, false, 0, kArea);
  EXPECT_EQ(plan.area_divisor, 240u * 320u);
  EXPECT_TRUE(plan.pattern_taps.empty());
  EXPECT_TRUE(plan.compact_pixels.empty());
  EXPECT_TRUE(plan.tiles.empty());
}

}  // namespace
}  // namespace etg
