/*
 * Allocates the per-lane cache slots and provides the rectangle operations that copy, compare and
 * digest parts of a frame. A mask of dynamic tiles is turned into runs of neighbouring tiles, and
 * the source copy and comparison work on those runs instead of on single tiles. Copy and
 * comparison must use the same mask, since bytes outside the copied runs keep whatever the
 * destination held before. Rectangles are checked against their buffers before a pointer is formed
 * from them.
 */
#include "preprocess/lane_cache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "common/fault.h"
#include "preprocess/byte_compare.h"

namespace etg {

namespace {

uint64_t checked_area(uint64_t rows, uint64_t cols) {
  // Dividing the limit avoids the overflow that multiplying first could cause; zero columns skip
  // the division.
  ETG_ENSURE(cols == 0 || rows <= std::numeric_limits<size_t>::max() / cols);
  return rows * cols;
}

// Buffers get their final size here, so later copies can write in place. Background slots exist
// from the start, but their images hold no memory yet.
void init_lane_cache(LaneFrameCache& cache, uint64_t source_bytes, uint64_t output_bytes) {
  cache.saved_source.assign(source_bytes, 0);
  cache.saved_palette.assign(kPaletteBytes, 0);
  cache.saved_output.assign(output_bytes, 0);
  cache.recent.reserve(kRecentFrames);
  cache.background_slots.resize(kBackgroundSlots);
}

// `t` must be below 64, or the shift is undefined.
bool mask_bit(uint64_t mask, size_t t) { return (mask >> t) & 1; }

}  // namespace

LaneSlot& LaneSlotArray::operator[](size_t lane) {
  ETG_ENSURE(lane < size_);
  return slots_[lane];
}

const LaneSlot& LaneSlotArray::operator[](size_t lane) const {
  ETG_ENSURE(lane < size_);
  return slots_[lane];
}

LaneSlotArray new_lane_slots(uint64_t raw_height, uint64_t raw_width, uint64_t out_height,
                             uint64_t out_width, uint64_t num_envs) {
  const uint64_t source_bytes = checked_area(raw_height, raw_width);
  const uint64_t output_bytes = checked_area(out_height, out_width);
  // Keeps the array's byte size within ptrdiff_t, so pointer differences inside it stay
  // representable.
  ETG_ENSURE(num_envs <= std::numeric_limits<ptrdiff_t>::max() / sizeof(LaneSlot));
  LaneSlotArray slots;
  if (num_envs == 0) return slots;
  // A slot holds a mutex and cannot be moved, so the whole array is built in place in one
  // allocation and never grows.
  slots.slots_ = std::make_unique<LaneSlot[]>(num_envs);
  slots.size_ = num_envs;
  for (size_t lane = 0; lane < num_envs; ++lane) {
    init_lane_cache(slots.slots_[lane].cache, source_bytes, output_bytes);
  }
  return slots;
}

// References to slots dangle afterwards, and destroying a held mutex is undefined, so no cached
// call may still be running.
void drop_lane_slots(LaneSlotArray& slots) {
  slots.slots_.reset();
  slots.size_ = 0;
}

// Empty rectangles pass wherever they lie, so callers must not form a pointer from one. For a
// stride of 320 and 76800 bytes, a full-width rectangle ending at row 240 passes because 239 <=
// 76480 / 320 = 239; one ending at row 241 fails.
bool rect_inside(const ByteRect& rect, uint64_t stride, size_t size) {
  if (rect.row_begin > rect.row_end || rect.col_begin > rect.col_end) return false;
  if (rect.row_begin == rect.row_end || rect.col_begin == rect.col_end) return true;
  // Must come before the subtraction below, which would otherwise wrap.
  if (rect.col_end > size) return false;
  // The last row ends at (row_end - 1) * stride + col_end; test it without overflow.
  return stride == 0 || rect.row_end - 1 <= (size - rect.col_end) / stride;
}

void copy_rect(const ByteRect& rect, uint64_t stride, std::span<const uint8_t> from,
               std::span<uint8_t> to) {
  ETG_ENSURE(rect_inside(rect, stride, from.size()) && rect_inside(rect, stride, to.size()));
  const size_t width = rect.col_end - rect.col_begin;
  // A rectangle without width may start beyond the buffer, so its offsets are not used.
  if (width == 0) return;
  for (uint64_t y = rect.row_begin; y < rect.row_end; ++y) {
    const size_t offset = y * stride + rect.col_begin;
    std::memcpy(to.data() + offset, from.data() + offset, width);
  }
}

bool rect_equal(const ByteRect& rect, uint64_t stride, std::span<const uint8_t> a,
                std::span<const uint8_t> b) {
  ETG_ENSURE(rect_inside(rect, stride, a.size()) && rect_inside(rect, stride, b.size()));
  const size_t width = rect.col_end - rect.col_begin;
  if (width == 0) return true;
  for (uint64_t y = rect.row_begin; y < rect.row_end; ++y) {
    const size_t offset = y * stride + rect.col_begin;
    if (!bytes_equal(a.data() + offset, b.data() + offset, width)) return false;
  }
  return true;
}

uint64_t rect_digest(const ByteRect& rect, uint64_t stride, std::span<const uint8_t> bytes) {
  ETG_ENSURE(rect_inside(rect, stride, bytes.size()));
  const size_t width = rect.col_end - rect.col_begin;
  const size_t rows = rect.row_end - rect.row_begin;
  // An empty rectangle is digested from the start of the buffer, because its own position may lie
  // outside.
  if (width == 0 || rows == 0) return rows_digest(bytes.data(), 0, width, rows);
  return rows_digest(bytes.data() + rect.row_begin * stride + rect.col_begin, stride, width, rows);
}

// Bits 0, 1 and 3 of a tile row give two runs, tiles 0 to 1 and tile 3. A run never continues into
// the next tile row, which limits a row to four runs and the total to the 28 entries of `runs`.
size_t tile_row_runs(const PreprocessPlan& plan, uint64_t dynamic_mask, TileRowRuns& runs) {
  ETG_ENSURE(plan.tiles.size() == kTileCount);
  size_t count = 0;
  for (size_t v = 0; v < kTileRows; ++v) {
    size_t a = 0;
    while (a < kTileCols) {
      if (!mask_bit(dynamic_mask, v * kTileCols + a)) {
        ++a;
        continue;
      }
      size_t b = a;
      while (b + 1 < kTileCols && mask_bit(dynamic_mask, v * kTileCols + b + 1)) ++b;
      const FrameTile& first = plan.tiles[v * kTileCols + a];
      const FrameTile& last = plan.tiles[v * kTileCols + b];
      // Tiles of one tile row share their source rows, so only the right edge comes from the last
      // tile. Source columns shared by neighbours are covered once.
      runs[count++] = {first.source_row_begin, first.source_row_end, first.source_col_begin,
                       last.source_col_end};
      a = b + 1;
    }
  }
  return count;
}

void copy_source_tiles(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                       std::span<uint8_t> destination, std::optional<uint64_t> dynamic_mask) {
  if (!dynamic_mask) {
    ETG_ENSURE(frame.size() == destination.size());
    // An empty span may have a null pointer, which memcpy does not accept even for zero bytes.
    if (!frame.empty()) std::memcpy(destination.data(), frame.data(), frame.size());
    return;
  }
  TileRowRuns runs;
  const size_t count = tile_row_runs(plan, *dynamic_mask, runs);
  for (size_t i = 0; i < count; ++i) copy_rect(runs[i], plan.raw_width, frame, destination);
}

// A saved whole frame ignores the generation and both masks and compares all bytes, even if the
// new frame brings a mask.
bool source_tiles_equal(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                        std::span<const uint8_t> saved_source, uint64_t generation,
                        std::optional<uint64_t> dynamic_mask, bool saved_tile_mode,
                        uint64_t saved_generation, uint64_t saved_mask) {
  if (!saved_tile_mode) {
    return frame.size() == saved_source.size() &&
           (frame.empty() || std::memcmp(frame.data(), saved_source.data(), frame.size()) == 0);
  }
  // Has to precede the byte comparison: in tile mode the saved bytes outside the runs are not
  // current, so only an equal generation and mask can vouch for the static tiles.
  if (!dynamic_mask || generation != saved_generation || *dynamic_mask != saved_mask) {
    return false;
  }
  TileRowRuns runs;
  const size_t count = tile_row_runs(plan, saved_mask, runs);
  for (size_t i = 0; i < count; ++i) {
    if (!rect_equal(runs[i], plan.raw_width, frame, saved_source)) return false;
  }
  return true;
}

bool init_background_prefill_flag() {
  return std::getenv("ENV_TRELKIN_GORSE_DISABLE_BACKGROUND_PREFILL") == nullptr;
}

bool background_prefill_enabled() {
  // Thread-safe static initialisation: concurrent first users wait for the one
  // read of the environment and all see its value.
  static const bool enabled = init_background_prefill_flag();
  return enabled;
}

}  // namespace etg
