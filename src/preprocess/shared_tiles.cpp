#include "preprocess/shared_tiles.h"

#include <cstring>
#include <mutex>

#include "common/fault.h"
#include "preprocess/lane_cache.h"
#include "preprocess/rgb_kernels.h"

namespace etg {

namespace {

size_t rect_rows(const ByteRect& rect) { return rect.row_end - rect.row_begin; }
size_t rect_width(const ByteRect& rect) { return rect.col_end - rect.col_begin; }

// The caller has checked the source rectangle against the frame.
bool entry_matches(const SharedTileEntry& entry, const ByteRect& source, uint64_t raw_width,
                   uint64_t tile_hash, std::span<const uint8_t> frame,
                   std::span<const uint8_t, kPaletteBytes> palette) {
  if (entry.tile_hash != tile_hash) return false;
  if (entry.tile_palette.size() != kPaletteBytes ||
      std::memcmp(entry.tile_palette.data(), palette.data(), kPaletteBytes) != 0) {
    return false;
  }
  const size_t width = rect_width(source);
  const size_t rows = rect_rows(source);
  ETG_ENSURE(entry.tile_source.size() >= rows * width);
  for (size_t k = 0; k < rows; ++k) {
    const uint8_t* row = frame.data() + (source.row_begin + k) * raw_width + source.col_begin;
    if (std::memcmp(row, entry.tile_source.data() + k * width, width) != 0) return false;
  }
  return true;
}

// The caller has checked the output rectangle against the lane output.
void copy_entry_output(const SharedTileEntry& entry, const ByteRect& out, uint64_t out_width,
                       std::span<uint8_t> lane_output) {
  const size_t width = rect_width(out);
  const size_t rows = rect_rows(out);
  ETG_ENSURE(entry.tile_output.size() >= rows * width);
  for (size_t k = 0; k < rows; ++k) {
    std::memcpy(lane_output.data() + (out.row_begin + k) * out_width + out.col_begin,
                entry.tile_output.data() + k * width, width);
  }
}

}  // namespace

SharedTileBuckets new_shared_tile_buckets() {
  SharedTileBuckets buckets(kTileCount);
  for (SharedTileBucket& bucket : buckets) bucket.entries.reserve(kSharedTileEntries);
  return buckets;
}

void drop_shared_tile_buckets(SharedTileBuckets& buckets) {
  // Swapping with an empty vector frees the storage; shrink_to_fit would need
  // movable buckets.
  SharedTileBuckets().swap(buckets);
}

void compute_indexed_tile(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                          std::span<const uint8_t, kPaletteBytes> palette,
                          const PackedPalette& packed, size_t t, std::span<uint8_t> output) {
  ETG_ENSURE(t < plan.tiles.size());
  const ByteRect out = output_rect(plan.tiles[t]);
  ETG_ENSURE(rect_inside(out, plan.out_width, output.size()));
  sample_indexed_rect(plan, frame, palette, packed, out.row_begin, out.row_end, out.col_begin,
                      out.col_end, output);
}

void fill_shared_tile_entry(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                            std::span<const uint8_t, kPaletteBytes> palette,
                            std::span<const uint8_t> lane_output, size_t t, uint64_t tile_hash,
                            SharedTileEntry& entry) {
  ETG_ENSURE(t < plan.tiles.size());
  const ByteRect source = source_rect(plan.tiles[t]);
  const ByteRect out = output_rect(plan.tiles[t]);
  ETG_ENSURE(rect_inside(source, plan.raw_width, frame.size()));
  ETG_ENSURE(rect_inside(out, plan.out_width, lane_output.size()));
  entry.tile_hash = tile_hash;
  ETG_ENSURE(entry.tile_palette.size() == kPaletteBytes);
  std::memcpy(entry.tile_palette.data(), palette.data(), kPaletteBytes);
  // clear() keeps the capacity, so a refilled entry allocates nothing.
  entry.tile_source.clear();
  for (uint64_t y = source.row_begin; y < source.row_end; ++y) {
    const uint8_t* row = frame.data() + y * plan.raw_width;
    entry.tile_source.insert(entry.tile_source.end(), row + source.col_begin, row + source.col_end);
  }
  entry.tile_output.clear();
  for (uint64_t r = out.row_begin; r < out.row_end; ++r) {
    const uint8_t* row = lane_output.data() + r * plan.out_width;
    entry.tile_output.insert(entry.tile_output.end(), row + out.col_begin, row + out.col_end);
  }
}

void lookup_shared_tile(std::span<SharedTileBucket> buckets, size_t t, uint64_t tile_hash,
                        std::span<const uint8_t> frame,
                        std::span<const uint8_t, kPaletteBytes> palette,
                        const PackedPalette& packed, std::span<uint8_t> lane_output,
                        const PreprocessPlan& plan) {
  ETG_ENSURE(t < buckets.size() && t < plan.tiles.size());
  const ByteRect source = source_rect(plan.tiles[t]);
  const ByteRect out = output_rect(plan.tiles[t]);
  ETG_ENSURE(rect_inside(source, plan.raw_width, frame.size()));
  ETG_ENSURE(rect_inside(out, plan.out_width, lane_output.size()));
  SharedTileBucket& bucket = buckets[t];
  {
    std::shared_lock read(bucket.lock);
    for (const SharedTileEntry& entry : bucket.entries) {
      if (entry_matches(entry, source, plan.raw_width, tile_hash, frame, palette)) {
        copy_entry_output(entry, out, plan.out_width, lane_output);
        return;
      }
    }
  }
  // Computed with no bucket lock held; two lanes may both get here for one
  // tile, and the rescan below lets only the first insert it.
  compute_indexed_tile(plan, frame, palette, packed, t, lane_output);
  std::unique_lock write(bucket.lock);
  for (const SharedTileEntry& entry : bucket.entries) {
    if (entry_matches(entry, source, plan.raw_width, tile_hash, frame, palette)) return;
  }
  const size_t count = bucket.entries.size();
  if (count >= kSharedTileEntries) {
    ETG_ENSURE(bucket.next_victim < count);
    fill_shared_tile_entry(plan, frame, palette, lane_output, t, tile_hash,
                           bucket.entries[bucket.next_victim]);
    bucket.next_victim = (bucket.next_victim + 1) & (kSharedTileEntries - 1);
    return;
  }
  SharedTileEntry entry;
  entry.tile_palette.resize(kPaletteBytes);
  entry.tile_source.reserve(rect_rows(source) * rect_width(source));
  entry.tile_output.reserve(rect_rows(out) * rect_width(out));
  fill_shared_tile_entry(plan, frame, palette, lane_output, t, tile_hash, entry);
  bucket.entries.push_back(std::move(entry));
}

}  // namespace etg
