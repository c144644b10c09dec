// Cross-lane tile cache: per tile position, up to 16 recently computed 12x12
// gray tiles, each remembered by its source rectangle's bytes and its palette,
// so one lane can reuse a tile another lane has already converted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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
  uint64_t tile_digest = 0;  // rows_digest of tile_source: screens the byte comparison
};

struct alignas(64) SharedTileBucket {
  std::shared_mutex lock;                // guards entries, next_victim and fills
  std::vector<SharedTileEntry> entries;  // insertion order, room for 16 reserved
  uint64_t next_victim = 0;              // entry to overwrite once the list is full
  // Entries appended or overwritten so far: a writer that finds the count a
  // reader saw knows the entries are the ones that reader tested.
  uint64_t fills = 0;
};

// Bucket t caches tile t. Not movable element-wise: built once at its final size.
using SharedTileBuckets = std::vector<SharedTileBucket>;

SharedTileBuckets new_shared_tile_buckets();
void drop_shared_tile_buckets(SharedTileBuckets& buckets);

// Tile t of an earlier frame converted with the same palette: its source
// bytes (a raw frame's layout, only tile t's rectangle read) and its gray
// output (an output frame's layout, only tile t's rectangle read).
struct TileBase {
  std::span<const uint8_t> source;
  std::span<const uint8_t> output;
};

// Computes tile t of the gray output into `output` (out_width bytes per row).
// With a base, the pixels whose source area holds no byte that differs from
// the base's are copied from the base's output instead of being sampled: an
// output pixel depends on nothing but the bytes of its area.
void compute_indexed_tile(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                          std::span<const uint8_t, kPaletteBytes> palette,
                          const PackedPalette& packed, size_t t, std::span<uint8_t> output,
                          const TileBase* base = nullptr);

// Overwrites `entry` with tile t of `frame` and of `lane_output`, reusing its buffers.
void fill_shared_tile_entry(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                            std::span<const uint8_t, kPaletteBytes> palette,
                            std::span<const uint8_t> lane_output, size_t t, uint64_t tile_hash,
                            SharedTileEntry& entry);

// Puts tile t into the lane output: from a matching entry of bucket t, or
// computed (with no bucket lock held) and then inserted unless another lane
// inserted it meanwhile. Takes at most one bucket lock at a time.
// source_digest, when given, holds rect_digest of the frame's tile t or
// nothing; the lookup fills it in when it computes the digest or inserts.
void lookup_shared_tile(std::span<SharedTileBucket> buckets, size_t t, uint64_t tile_hash,
                        std::span<const uint8_t> frame,
                        std::span<const uint8_t, kPaletteBytes> palette,
                        const PackedPalette& packed, std::span<uint8_t> lane_output,
                        const PreprocessPlan& plan, const TileBase* base = nullptr,
                        std::optional<uint64_t>* source_digest = nullptr);

}  // namespace etg
