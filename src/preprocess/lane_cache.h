// Per-lane memory of the cached palette-indexed path: the lane's current frame
// (source, palette, output, hashes), up to four earlier frames and 256
// background images, plus the tile-restricted copy and comparison of a lane's
// saved source and the process-wide background-prefill switch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "preprocess/indexed.h"
#include "preprocess/plan.h"

namespace etg {

// How the last cached call produced the lane's frame (one byte per lane).
enum FrameCacheResult : uint8_t {
  kRebuilt = 0,    // new lane or changed palette: everything recomputed
  kSameFrame = 1,  // equal to the lane's current frame
  kRecentHit = 2,  // equal to one of the lane's recent frames
  kByTiles = 3,    // assembled tile by tile
};

inline constexpr size_t kTileRows = 7;
inline constexpr size_t kTileCols = 7;
inline constexpr size_t kRecentFrames = 4;
inline constexpr size_t kBackgroundSlots = 256;
// Bits 0..48 of a dynamic mask select tiles; the others only take part in
// mask equality.
inline constexpr uint64_t kAllTilesMask = (uint64_t{1} << kTileCount) - 1;

using TileHashes = std::array<uint64_t, kTileCount>;

// An earlier frame of a lane: exactly the fields that move between the lane's
// current state and its recent list.
struct CachedFrame {
  std::vector<uint8_t> saved_source;
  std::vector<uint8_t> saved_output;
  TileHashes tile_hashes{};
  TileHashes tile_digests{};
  uint64_t digests_known = 0;
  uint64_t frame_hash = 0;
  uint64_t generation = 0;
  uint64_t dynamic_mask = 0;
  bool tile_mode = false;
};

struct BackgroundSlot {
  std::vector<uint8_t> background_output;  // empty until the first tile is stored
  uint64_t generation = 0;
  uint64_t valid_tiles = 0;  // bit t: tile t of `generation` is in background_output
};

// The engine's description of a frame drawn over a static background.
struct BackgroundInfo {
  uint64_t slot = 0;  // 0..255
  uint64_t generation = 0;
  uint64_t dynamic_mask = 0;  // bit t set: tile t is drawn over the background
};

struct alignas(64) LaneFrameCache {
  std::vector<uint8_t> saved_source;   // raw_height * raw_width; in tile mode only dynamic runs
  std::vector<uint8_t> saved_palette;  // 768
  std::vector<uint8_t> saved_output;   // out_height * out_width
  TileHashes tile_hashes{};            // 0 for a tile taken from a background slot
  // rect_digest of the tiles the source holds whose bit is set in
  // digests_known: screens the byte comparison of a tile lookup.
  TileHashes tile_digests{};
  uint64_t digests_known = 0;
  std::vector<CachedFrame> recent;     // at most kRecentFrames, room reserved
  std::vector<BackgroundSlot> background_slots;  // kBackgroundSlots
  uint64_t frame_hash = 0;
  uint64_t generation = 0;
  uint64_t dynamic_mask = 0;
  PackedPalette packed_palette;
  uint64_t recent_victim = 0;
  bool initialised = false;
  bool tile_mode = false;
  uint8_t last_result = kRebuilt;
};

struct alignas(64) LaneSlot {
  std::mutex lock;  // guards cache; held by the caller for a whole cached call
  LaneFrameCache cache;
};

// num_envs slots in one contiguous array, in lane order. Empty when
// default-constructed or dropped.
class LaneSlotArray {
 public:
  LaneSlotArray() = default;
  LaneSlotArray(LaneSlotArray&&) noexcept = default;
  LaneSlotArray& operator=(LaneSlotArray&&) noexcept = default;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  LaneSlot& operator[](size_t lane);
  const LaneSlot& operator[](size_t lane) const;
  LaneSlot* begin() { return slots_.get(); }
  LaneSlot* end() { return slots_.get() + size_; }

 private:
  friend LaneSlotArray new_lane_slots(uint64_t, uint64_t, uint64_t, uint64_t, uint64_t);
  friend void drop_lane_slots(LaneSlotArray&);

  std::unique_ptr<LaneSlot[]> slots_;
  size_t size_ = 0;
};

// Every buffer zero-filled at its final size (background images stay empty
// until first use), every number and flag zero.
LaneSlotArray new_lane_slots(uint64_t raw_height, uint64_t raw_width, uint64_t out_height,
                             uint64_t out_width, uint64_t num_envs);
void drop_lane_slots(LaneSlotArray& slots);

// Rows [row_begin, row_end) of the columns [col_begin, col_end) of a buffer with
// `stride` bytes per row: a tile's source or output rectangle, or a tile-row run.
struct ByteRect {
  uint64_t row_begin = 0, row_end = 0, col_begin = 0, col_end = 0;
};

inline ByteRect source_rect(const FrameTile& tile) {
  return {tile.source_row_begin, tile.source_row_end, tile.source_col_begin, tile.source_col_end};
}
inline ByteRect output_rect(const FrameTile& tile) {
  return {tile.out_row_begin, tile.out_row_end, tile.out_col_begin, tile.out_col_end};
}

// True when every byte of the rectangle lies inside a buffer of `size` bytes.
bool rect_inside(const ByteRect& rect, uint64_t stride, size_t size);
// Copies the rectangle at the same offsets; both buffers are checked first.
void copy_rect(const ByteRect& rect, uint64_t stride, std::span<const uint8_t> from,
               std::span<uint8_t> to);
bool rect_equal(const ByteRect& rect, uint64_t stride, std::span<const uint8_t> a,
                std::span<const uint8_t> b);
// rows_digest of the rectangle's rows; the rectangle is checked first.
uint64_t rect_digest(const ByteRect& rect, uint64_t stride, std::span<const uint8_t> bytes);

// At most 4 runs per tile row (alternating bits), 7 tile rows.
inline constexpr size_t kMaxTileRowRuns = 28;
using TileRowRuns = std::array<ByteRect, kMaxTileRowRuns>;

// The maximal runs of set mask bits within each tile row, as source rectangles
// from the first run tile's left edge to the last one's right edge; tile-row
// order, then left to right. Returns the number of runs.
size_t tile_row_runs(const PreprocessPlan& plan, uint64_t dynamic_mask, TileRowRuns& runs);

// Without a mask copies the whole frame; with one only its tile-row runs.
void copy_source_tiles(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                       std::span<uint8_t> destination, std::optional<uint64_t> dynamic_mask);

// A saved state outside tile mode compares the whole frame; one in tile mode
// needs the same generation and the same 64-bit mask, then compares its runs.
bool source_tiles_equal(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                        std::span<const uint8_t> saved_source, uint64_t generation,
                        std::optional<uint64_t> dynamic_mask, bool saved_tile_mode,
                        uint64_t saved_generation, uint64_t saved_mask);

// On unless ENV_TRELKIN_GORSE_DISABLE_BACKGROUND_PREFILL exists (any value).
bool init_background_prefill_flag();
// The switch, computed by init_background_prefill_flag at its first use in the
// process and fixed from then on.
bool background_prefill_enabled();

}  // namespace etg
