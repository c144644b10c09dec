// Random sequences of palette-indexed frames assembled from a small pool of
// tiles, palettes and backgrounds, so that a lane cache meets every outcome:
// repeated frames, recent frames, frames differing in a few tiles, tiles that
// share their sampled bytes but not the others, palette changes, and frames
// drawn over backgrounds that keep their promise (a background tile of a slot
// and generation always shows the same bytes).
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "preprocess/cached_indexed.h"
#include "preprocess/indexed.h"
#include "preprocess/lane_cache.h"
#include "preprocess/plan.h"

namespace etg::test {

using Bytes = std::vector<uint8_t>;

inline PreprocessPlan indexed_area_plan(Crop crop = {}, bool mask_crop = false, uint8_t fill = 0) {
  return build_preprocess_plan(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize,
                               kSpecialOutSize, 1, crop, mask_crop, fill, kArea);
}

inline std::span<const uint8_t, kPaletteBytes> palette_of(const Bytes& palette) {
  return std::span<const uint8_t, kPaletteBytes>(palette.data(), kPaletteBytes);
}

inline Bytes uncached_output(const PreprocessPlan& plan, const Bytes& frame, const Bytes& palette) {
  Bytes out(kIndexedOutputBytes);
  preprocess_indexed_frame(plan, frame, palette, out);
  return out;
}

inline Bytes random_bytes(std::mt19937_64& rng, size_t n) {
  Bytes bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// A tile's source rectangle without its border rows and columns: the only
// part no neighbouring tile reads, so changing it changes only this tile.
inline ByteRect tile_interior(const FrameTile& tile) {
  return {tile.source_row_begin + 1, tile.source_row_end - 1, tile.source_col_begin + 1,
          tile.source_col_end - 1};
}

// Every frame byte that a frame or tile hash reads.
inline std::vector<bool> hash_sample_positions(const PreprocessPlan& plan) {
  std::vector<bool> sampled(kIndexedFrameBytes, false);
  for (const FrameTile& tile : plan.tiles) {
    for (uint32_t s : tile.sample_offsets) sampled[s] = true;
  }
  for (uint64_t i = 0; i < 64; ++i) sampled[i * kIndexedFrameBytes / 64] = true;
  return sampled;
}

// A key of the background table: slot and generation.
struct BackgroundKey {
  uint64_t slot;
  uint64_t generation;
};

// Generation 0 on a slot nobody used before meets a fresh slot's generation.
inline constexpr std::array<BackgroundKey, 5> kBackgroundKeys = {
    {{0, 1}, {0, 2}, {3, 1}, {255, 7}, {9, 0}}};

struct FrameRecipe {
  size_t palette = 0;
  size_t image = 0;  // base image, or background key with a background
  bool has_background = false;
  uint64_t dynamic_mask = 0;                  // with a background
  std::array<uint8_t, kTileCount> variant{};  // 0: the image's own interior

  bool operator==(const FrameRecipe&) const = default;
};

class FramePool {
 public:
  // Variant v > 0 replaces a tile's interior; variant 2 matches variant 1 on every
  // hash sample.
  static constexpr size_t kVariants = 4;

  FramePool(const PreprocessPlan& plan, uint64_t seed) : plan_(plan) {
    std::mt19937_64 rng(seed);
    const std::vector<bool> sampled = hash_sample_positions(plan);
    for (size_t p = 0; p < 3; ++p) palettes_.push_back(random_bytes(rng, kPaletteBytes));
    for (size_t b = 0; b < 2; ++b) bases_.push_back(random_bytes(rng, kIndexedFrameBytes));
    for (const FrameTile& tile : plan.tiles) {
      const ByteRect in = tile_interior(tile);
      const size_t n = (in.row_end - in.row_begin) * (in.col_end - in.col_begin);
      std::vector<Bytes> variants;
      for (size_t v = 0; v < kVariants; ++v) variants.push_back(random_bytes(rng, n));
      // Variant 2 (index 1): variant 1 with every byte that no hash samples changed.
      size_t k = 0;
      for (uint64_t y = in.row_begin; y < in.row_end; ++y) {
        for (uint64_t x = in.col_begin; x < in.col_end; ++x, ++k) {
          const uint64_t offset = y * kSpecialRawWidth + x;
          variants[1][k] =
              sampled[offset] ? variants[0][k] : static_cast<uint8_t>(variants[0][k] ^ 0x5C);
        }
      }
      variants_.push_back(std::move(variants));
    }
    // Backgrounds share tiles with the plain frames, so shared entries serve both.
    for (size_t key = 0; key < kBackgroundKeys.size(); ++key) {
      FrameRecipe recipe;
      recipe.image = key % bases_.size();
      for (uint8_t& v : recipe.variant) v = static_cast<uint8_t>(rng() % (kVariants + 1));
      backgrounds_.push_back(assemble(recipe));
    }
  }

  const Bytes& palette(size_t p) const { return palettes_[p]; }
  size_t palette_count() const { return palettes_.size(); }

  Bytes assemble(const FrameRecipe& recipe) const {
    Bytes frame = recipe.has_background ? backgrounds_[recipe.image] : bases_[recipe.image];
    for (size_t t = 0; t < kTileCount; ++t) {
      if (recipe.variant[t] == 0) continue;
      const ByteRect in = tile_interior(plan_.tiles[t]);
      const Bytes& bytes = variants_[t][recipe.variant[t] - 1];
      size_t k = 0;
      for (uint64_t y = in.row_begin; y < in.row_end; ++y) {
        for (uint64_t x = in.col_begin; x < in.col_end; ++x) {
          frame[y * kSpecialRawWidth + x] = bytes[k++];
        }
      }
    }
    return frame;
  }

  std::optional<BackgroundInfo> background(const FrameRecipe& recipe) const {
    if (!recipe.has_background) return std::nullopt;
    const BackgroundKey& key = kBackgroundKeys[recipe.image];
    return BackgroundInfo{key.slot, key.generation, recipe.dynamic_mask};
  }

 private:
  const PreprocessPlan& plan_;
  std::vector<Bytes> palettes_;
  std::vector<Bytes> bases_;
  std::vector<std::vector<Bytes>> variants_;
  std::vector<Bytes> backgrounds_;
};

enum class BackgroundUse { kNever, kAlways, kMixed };

inline const char* background_use_name(BackgroundUse use) {
  switch (use) {
    case BackgroundUse::kNever:
      return "NoBackground";
    case BackgroundUse::kAlways:
      return "Background";
    case BackgroundUse::kMixed:
      return "MixedBackground";
  }
  return "";
}

class SequenceGenerator {
 public:
  SequenceGenerator(uint64_t seed, BackgroundUse use, size_t palettes)
      : rng_(seed), use_(use), palettes_(palettes) {}

  FrameRecipe next() {
    FrameRecipe recipe;
    const uint64_t r = pick(100);
    if (history_.empty() || r < 8) {
      recipe = fresh();
    } else if (r < 22) {
      recipe = history_.back();
    } else if (r < 40) {
      recipe = history_[history_.size() - 1 - pick(std::min<size_t>(history_.size(), 6))];
    } else if (r < 44) {
      recipe = history_.back();
      recipe.palette = (recipe.palette + 1 + pick(palettes_ - 1)) % palettes_;
    } else {
      recipe = mutate(history_.back());
    }
    history_.push_back(recipe);
    return recipe;
  }

 private:
  uint64_t pick(uint64_t n) { return n == 0 ? 0 : rng_() % n; }

  bool wants_background() {
    switch (use_) {
      case BackgroundUse::kNever:
        return false;
      case BackgroundUse::kAlways:
        return true;
      case BackgroundUse::kMixed:
        return pick(2) == 0;
    }
    return false;
  }

  uint64_t random_mask() {
    const uint64_t r = pick(10);
    uint64_t mask = 0;
    if (r == 0) {
      mask = kAllTilesMask;
    } else if (r != 1) {
      for (size_t t = 0; t < kTileCount; ++t) mask |= uint64_t{pick(10) < 3} << t;
    }
    // Bits above the tiles select nothing but take part in mask equality.
    if (pick(6) == 0) mask |= uint64_t{1} << (kTileCount + pick(64 - kTileCount));
    return mask;
  }

  void set_background(FrameRecipe& recipe, bool on) {
    recipe.has_background = on;
    if (on) {
      recipe.image = pick(kBackgroundKeys.size());
      recipe.dynamic_mask = random_mask();
      // The fresh generation-0 slot meets all-dynamic masks often enough.
      if (kBackgroundKeys[recipe.image].generation == 0 && pick(2) == 0) {
        recipe.dynamic_mask = kAllTilesMask;
      }
    } else {
      recipe.image = pick(2);
      recipe.dynamic_mask = 0;
    }
    drop_background_variants(recipe);
  }

  // A tile that shows the background keeps the background's bytes.
  static void drop_background_variants(FrameRecipe& recipe) {
    if (!recipe.has_background) return;
    for (size_t t = 0; t < kTileCount; ++t) {
      if (!((recipe.dynamic_mask >> t) & 1)) recipe.variant[t] = 0;
    }
  }

  FrameRecipe fresh() {
    FrameRecipe recipe;
    recipe.palette = history_.empty() ? 0 : history_.back().palette;
    set_background(recipe, wants_background());
    for (uint8_t& v : recipe.variant) v = static_cast<uint8_t>(pick(FramePool::kVariants + 1));
    drop_background_variants(recipe);
    return recipe;
  }

  FrameRecipe mutate(FrameRecipe recipe) {
    if (use_ == BackgroundUse::kMixed && pick(10) == 0) set_background(recipe, !recipe.has_background);
    if (recipe.has_background && pick(8) == 0) recipe.dynamic_mask = random_mask();
    if (recipe.has_background && pick(12) == 0) recipe.image = pick(kBackgroundKeys.size());
    const size_t changes = pick(6) == 0 ? 10 : 1 + pick(3);
    for (size_t i = 0; i < changes; ++i) {
      recipe.variant[pick(kTileCount)] = static_cast<uint8_t>(pick(FramePool::kVariants + 1));
    }
    drop_background_variants(recipe);
    return recipe;
  }

  std::mt19937_64 rng_;
  BackgroundUse use_;
  size_t palettes_;
  std::vector<FrameRecipe> history_;
};

struct SequenceReport {
  std::array<size_t, 4> outcomes{};
  size_t mismatches = 0;
  std::string first_mismatch;
};

// Runs `steps` frames through one lane's cache and compares every delivered
// frame with the uncached kernel.
inline SequenceReport run_sequence(const PreprocessPlan& plan, const FramePool& pool,
                                   SequenceGenerator& generator, size_t steps,
                                   LaneFrameCache& cache, std::span<SharedTileBucket> shared) {
  SequenceReport report;
  Bytes destination(kIndexedOutputBytes);
  for (size_t step = 0; step < steps; ++step) {
    const FrameRecipe recipe = generator.next();
    const Bytes frame = pool.assemble(recipe);
    const Bytes& palette = pool.palette(recipe.palette);
    const std::optional<BackgroundInfo> background = pool.background(recipe);
    preprocess_indexed_frame_cached(plan, frame, palette_of(palette), cache, destination, shared,
                                    background ? &*background : nullptr);
    ++report.outcomes[cache.last_result & 3];
    if (destination != uncached_output(plan, frame, palette)) {
      if (report.mismatches++ == 0) {
        report.first_mismatch =
            "step " + std::to_string(step) + " outcome " + std::to_string(cache.last_result);
      }
    }
  }
  return report;
}

}  // namespace etg::test
