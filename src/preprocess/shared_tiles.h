// Cross-lane tile cache: per tile position, up to 16 recently computed 12x12
// gray tiles, each remembered by its source rectangle's bytes and its palette,
// so one lane can reuse a tile another lane has already converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <span>
#include <vector>

#include "preprocess/indexed.h"
#include "preprocess/plan.h"

namespace etg {

inline constexpr size_t kSharedTileEntries = 16;

struct SharedTileEntry {
  std::vector<uint8_t> tile_palette;  // always 768
  std::vector<uint8_t> tile_source;   // the source rectangle, rows packed
  std::vector<uint8_t> tile_output;   // the gray output rectangle, rows packed
  uint64_t tile_hash = 0;
};

struct alignas(64) SharedTileBucket {
  std::shared_mutex lock;                // guards entries and next_victim
  std::vector<SharedTileEntry> entries;  // insertion order, room for 16 reserved
  uint64_t next_victim = 0;              // entry to overwrite once the list is full
};

// Bucket t caches tile t. Not movable element-wise: built once at its final size.
using SharedTileBuckets = std::vector<SharedTileBucket>;

SharedTileBuckets new_shared_tile_buckets();
void drop_shared_tile_buckets(SharedTileBuckets& buckets);

// Computes tile t of the gray output into `output` (out_width bytes per row).
void compute_indexed_tile(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                          std::span<const uint8_t, kPaletteBytes> palette,
                          const PackedPalette& packed, size_t t, std::span<uint8_t> output);

// Overwrites `entry` with tile t of `frame` and of `lane_output`, reusing its buffers.
void fill_shared_tile_entry(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                            std::span<const uint8_t, kPaletteBytes> palette,
                            std::span<const uint8_t> lane_output, size_t t, uint64_t tile_hash,
                            SharedTileEntry& entry);

// Puts tile t into the lane output: from a matching entry of bucket t, or
// computed (with no bucket lock held) and then inserted unless another lane
// inserted it meanwhile. Takes at most one bucket lock at a time.
void lookup_shared_tile(std::span<SharedTileBucket> buckets, size_t t, uint64_t tile_hash,
                        std::span<const uint8_t> frame,
                        std::span<const uint8_t, kPaletteBytes> palette,
                        const PackedPalette& packed, std::span<uint8_t> lane_output,
                        const PreprocessPlan& plan);

}  // namespace etg
