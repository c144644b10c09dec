/*
 * Fills the palette-indexed part of a plan. The area tap weights are first divided in place by
 * their common divisor, then each output pixel's tap list becomes a base index plus a shared
 * pattern, and finally the output is cut into 12x12 tiles with their source rectangles and sample
 * positions. The division has to come first, because the patterns copy the weights and are checked
 * against the reduced divisor. The common divisor is returned so that the caller can reduce its
 * own area divisor to match.
 */
#include "preprocess/indexed_tables.h"

#include <algorithm>
#include <cstddef>
#include <random>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/fault.h"
#include "preprocess/plan.h"

namespace etg {

namespace {

constexpr uint64_t kTileSize = 12;
constexpr uint64_t kTilesPerRow = 7;
constexpr uint64_t kSpecialRawPixels = kSpecialRawHeight * kSpecialRawWidth;

uint64_t ceil_div(uint64_t a, uint64_t b) { return a / b + (a % b != 0 ? 1 : 0); }

uint32_t gcd32(uint32_t a, uint32_t b) {
  while (b != 0) {
    const uint32_t r = a % b;
    a = b;
    b = r;
  }
  return a;
}

// The gcd starts from the whole source area, so that area stays divisible by the result. Without
// taps the loop changes nothing and the full area is returned, which makes the caller's divisor 1.
uint32_t reduce_weights(PreprocessPlan& plan) {
  uint32_t g = static_cast<uint32_t>(plan.source_width * plan.source_height);
  for (const AreaTap& tap : plan.area_taps) {
    if (tap.weight != 0) g = gcd32(g, tap.weight);
  }
  if (g >= 2) {
    for (AreaTap& tap : plan.area_taps) tap.weight /= g;
  }
  return g;
}

// Each step can be inverted, so distinct inputs keep distinct outputs.
uint64_t mix64(uint64_t x) {
  x ^= x >> 30;
  x *= 0xBF58476D1CE4E5B9ull;
  x ^= x >> 27;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 31;
  return x;
}

// A pattern as (offset << 32 | weight) words; equality is exact, so the seed
// only moves entries between buckets.
using PatternKey = std::vector<uint64_t>;

struct SeededPatternHash {
  uint64_t seed;
  size_t operator()(const PatternKey& key) const {
    uint64_t h = mix64(seed ^ key.size());
    // Chaining each word through the previous state makes the hash depend on the order of the
    // words.
    for (uint64_t word : key) h = mix64(h ^ word);
    return static_cast<size_t>(h);
  }
};

// Needs weights already divided by `g`. Pixels whose kept taps have the same offsets and weights
// share one range of pattern_taps and differ in base and masked weight.
void build_compact_pixels(PreprocessPlan& plan, uint64_t seed, uint32_t g) {
  std::unordered_map<PatternKey, std::pair<uint32_t, uint32_t>, SeededPatternHash> seen(
      plan.area_ranges.size(), SeededPatternHash{seed});
  plan.compact_pixels.reserve(plan.area_ranges.size());
  PatternKey key;
  for (const TapRange& range : plan.area_ranges) {
    ETG_ENSURE(range.tap_begin <= range.tap_end && range.tap_end <= plan.area_taps.size());
    // Stays 0 when every tap is masked; the key is then empty and the pattern range has no
    // entries.
    uint32_t base = 0;
    for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
      if (plan.area_taps[t].source_index != kMaskedTap) {
        base = plan.area_taps[t].source_index;
        break;
      }
    }
    key.clear();
    uint32_t masked_weight = 0;
    for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
      const AreaTap& tap = plan.area_taps[t];
      if (tap.source_index == kMaskedTap) {
        // Masked weight stays out of the key, so pixels that differ only in it still share a
        // pattern.
        masked_weight += tap.weight;
      } else {
        // Taps come in row-major order, so the first kept one has the lowest index and the offset
        // does not wrap.
        const uint32_t offset = tap.source_index - base;
        key.push_back(uint64_t{offset} << 32 | tap.weight);
      }
    }
    auto found = seen.find(key);
    if (found == seen.end()) {
      const auto start = static_cast<uint32_t>(plan.pattern_taps.size());
      for (uint64_t word : key) {
        plan.pattern_taps.push_back(
            PatternTap{static_cast<uint32_t>(word >> 32), static_cast<uint32_t>(word)});
      }
      const auto end = static_cast<uint32_t>(plan.pattern_taps.size());
      found = seen.emplace(key, std::make_pair(start, end)).first;
    }
    plan.compact_pixels.push_back(
        CompactAreaPixel{base, found->second.first, found->second.second, masked_weight});
  }
  plan.pattern_taps.shrink_to_fit();

  // The whole-frame sampler reads base + offset without per-tap checks and
  // bounds its channel sums by 255 * D; this proves once per plan that every
  // read lies inside a 240x320 frame and every pixel's weights sum to D.
  ETG_ENSURE(g != 0);
  const uint64_t divisor = plan.source_width * plan.source_height / g;
  for (const CompactAreaPixel& pixel : plan.compact_pixels) {
    ETG_ENSURE(pixel.pattern_start <= pixel.pattern_end &&
               pixel.pattern_end <= plan.pattern_taps.size());
    // Equality is tolerated here because an empty pattern reads nothing; each real read is held
    // strictly below the limit in the loop.
    ETG_ENSURE(pixel.base <= kSpecialRawPixels);
    uint64_t weight_sum = pixel.masked_weight;
    for (uint32_t j = pixel.pattern_start; j < pixel.pattern_end; ++j) {
      ETG_ENSURE(uint64_t{pixel.base} + plan.pattern_taps[j].offset < kSpecialRawPixels);
      weight_sum += plan.pattern_taps[j].weight;
    }
    ETG_ENSURE(weight_sum == divisor);
  }
}

// Source bounds round outwards, so neighbouring tiles can share border pixels. With a source width
// of 320, tile column 0 covers columns 0 to 45 and tile column 1 covers 45 to 91, since 12 * 320 /
// 84 is about 45.7.
void build_tiles(PreprocessPlan& plan) {
  const uint64_t top = plan.mask_crop ? 0 : plan.crop.top;
  const uint64_t left = plan.mask_crop ? 0 : plan.crop.left;
  const uint64_t sw = plan.source_width;
  const uint64_t sh = plan.source_height;
  plan.tiles.resize(kTileCount);
  for (uint64_t t = 0; t < kTileCount; ++t) {
    FrameTile& tile = plan.tiles[t];
    const uint64_t v = t / kTilesPerRow;
    const uint64_t c = t % kTilesPerRow;
    tile.out_row_begin = kTileSize * v;
    tile.out_row_end = std::min(kTileSize * v + kTileSize, kSpecialOutSize);
    tile.out_col_begin = kTileSize * c;
    tile.out_col_end = kTileSize * c + kTileSize;

    const uint64_t x0 = tile.out_col_begin * sw / kSpecialOutSize;
    const uint64_t x1 = ceil_div(tile.out_col_end * sw, kSpecialOutSize);
    const uint64_t y0 = tile.out_row_begin * sh / kSpecialOutSize;
    const uint64_t y1 = ceil_div(tile.out_row_end * sh, kSpecialOutSize);
    const uint64_t width = x1 - x0;
    // Only a source width of 0 gives an empty span; it must stop here because `width` divides
    // below.
    if (width == 0) ETG_FAULT("tile with an empty source column span");
    const uint64_t count = width * (y1 - y0);
    for (uint64_t k = 0; k < tile.sample_offsets.size(); ++k) {
      // Spreads the samples evenly over the tile in row-major order, starting at its top-left
      // pixel. With a width of 46, i = 100 lands on row 2, column 8 of the tile.
      const uint64_t i = k * count / tile.sample_offsets.size();
      tile.sample_offsets[k] =
          static_cast<uint32_t>((y0 + top + i / width) * kSpecialRawWidth + x0 + left + i % width);
    }
    tile.source_row_begin = y0 + top;
    tile.source_row_end = y1 + top;
    tile.source_col_begin = x0 + left;
    tile.source_col_end = x1 + left;
  }
}

}  // namespace

namespace detail {

uint64_t build_indexed_tables_with_seed(PreprocessPlan& plan, uint64_t seed) {
  const uint32_t g = reduce_weights(plan);
  if (plan.algorithm == kArea) build_compact_pixels(plan, seed, g);
  build_tiles(plan);
  return g;
}

}  // namespace detail

uint64_t build_indexed_tables(PreprocessPlan& plan) {
  std::random_device entropy;
  // Two 32-bit draws form the seed. Plans still come out identical, because patterns are numbered
  // in the order pixels first need them and the map is never iterated.
  const uint64_t seed = uint64_t{entropy()} << 32 | entropy();
  return detail::build_indexed_tables_with_seed(plan, seed);
}

}  // namespace etg
