#include "preprocess/shared_tiles.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "common/fault.h"
#include "preprocess/byte_compare.h"
#include "preprocess/lane_cache.h"
#include "preprocess/rgb_kernels.h"

namespace etg {

namespace {

size_t rect_rows(const ByteRect& rect) { return rect.row_end - rect.row_begin; }
size_t rect_width(const ByteRect& rect) { return rect.col_end - rect.col_begin; }

// The caller has checked the source rectangle against the frame. The source
// rows are compared before the palette: an entry whose hash matches by chance
// differs there, and all three tests must hold anyway.
// The frame's digest of the tile. The first entry whose hash matches is
// compared byte for byte (a tile served from the cache is usually its first
// such entry); only after a byte comparison has failed is the digest
// computed, and then it screens the remaining entries.
class SourceDigest {
 public:
  SourceDigest(const ByteRect& source, uint64_t raw_width, std::span<const uint8_t> frame,
               std::optional<uint64_t>& value)
      : source_(source), raw_width_(raw_width), frame_(frame), value_(value) {}
  bool screens() const { return value_.has_value() || compared_; }
  uint64_t operator()() {
    if (!value_) value_ = rect_digest(source_, raw_width_, frame_);
    return *value_;
  }
  void note_comparison() { compared_ = true; }

 private:
  const ByteRect& source_;
  uint64_t raw_width_;
  std::span<const uint8_t> frame_;
  std::optional<uint64_t>& value_;
  bool compared_ = false;
};

bool entry_matches(const SharedTileEntry& entry, const ByteRect& source, uint64_t raw_width,
                   uint64_t tile_hash, SourceDigest& digest, std::span<const uint8_t> frame,
                   std::span<const uint8_t, kPaletteBytes> palette) {
  if (entry.tile_hash != tile_hash) return false;
  if (digest.screens() && entry.tile_digest != digest()) return false;
  digest.note_comparison();
  const size_t width = rect_width(source);
  const size_t rows = rect_rows(source);
  ETG_ENSURE(entry.tile_source.size() >= rows * width);
  for (size_t k = 0; k < rows; ++k) {
    const uint8_t* row = frame.data() + (source.row_begin + k) * raw_width + source.col_begin;
    if (!bytes_equal(row, entry.tile_source.data() + k * width, width)) return false;
  }
  return entry.tile_palette.size() == kPaletteBytes &&
         std::memcmp(entry.tile_palette.data(), palette.data(), kPaletteBytes) == 0;
}

// Raw rows (or columns) [first, end) that output row (or column) i reads:
// the area span of i on an axis of source_size pixels, moved by the crop.
struct AxisSpan {
  uint64_t first, end;
};

AxisSpan area_span(uint64_t source_size, uint64_t output_size, uint64_t offset, uint64_t i) {
  const uint64_t a = i * source_size;
  const uint64_t b = a + source_size;
  return {a / output_size + offset,
          std::min((b + output_size - 1) / output_size, source_size) + offset};
}

// The output indices [begin, end) whose spans meet raw [low, high]; spans
// grow with the index, so they form one range.
void meeting_range(const PreprocessPlan& plan, bool rows, uint64_t low, uint64_t high,
                   uint64_t& begin, uint64_t& end) {
  const uint64_t source_size = rows ? plan.source_height : plan.source_width;
  const uint64_t output_size = rows ? plan.out_height : plan.out_width;
  const uint64_t offset = plan.mask_crop ? 0 : rows ? plan.crop.top : plan.crop.left;
  uint64_t first = end;
  uint64_t last = begin;
  for (uint64_t i = begin; i < end; ++i) {
    const AxisSpan span = area_span(source_size, output_size, offset, i);
    if (span.first <= high && low < span.end) {
      first = std::min(first, i);
      last = i + 1;
    }
  }
  if (first >= last) first = last = begin;
  begin = first;
  end = last;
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
                          const PackedPalette& packed, size_t t, std::span<uint8_t> output,
                          const TileBase* base) {
  ETG_ENSURE(t < plan.tiles.size());
  const ByteRect out = output_rect(plan.tiles[t]);
  ETG_ENSURE(rect_inside(out, plan.out_width, output.size()));
  if (base == nullptr) {
    sample_indexed_rect(plan, frame, palette, packed, out.row_begin, out.row_end, out.col_begin,
                        out.col_end, output);
    return;
  }
  const ByteRect source = source_rect(plan.tiles[t]);
  ETG_ENSURE(rect_inside(source, plan.raw_width, frame.size()));
  ETG_ENSURE(rect_inside(source, plan.raw_width, base->source.size()));
  // The bounding box of the bytes that differ from the base, in raw coordinates.
  const size_t width = rect_width(source);
  uint64_t low_row = UINT64_MAX, high_row = 0, low_col = UINT64_MAX, high_col = 0;
  for (uint64_t y = source.row_begin; y < source.row_end; ++y) {
    const size_t offset = y * plan.raw_width + source.col_begin;
    size_t first, last;
    if (!difference_span(frame.data() + offset, base->source.data() + offset, width, first,
                         last)) {
      continue;
    }
    low_row = std::min(low_row, y);
    high_row = y;
    low_col = std::min<uint64_t>(low_col, source.col_begin + first);
    high_col = std::max<uint64_t>(high_col, source.col_begin + last);
  }
  copy_rect(out, plan.out_width, base->output, output);
  if (low_row == UINT64_MAX) return;
  uint64_t row_begin = out.row_begin, row_end = out.row_end;
  uint64_t col_begin = out.col_begin, col_end = out.col_end;
  meeting_range(plan, true, low_row, high_row, row_begin, row_end);
  meeting_range(plan, false, low_col, high_col, col_begin, col_end);
  sample_indexed_rect(plan, frame, palette, packed, row_begin, row_end, col_begin, col_end,
                      output);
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
  // Most refills keep the palette: reading it leaves the line shared with the
  // other workers that test this entry, writing it would take it from them.
  if (std::memcmp(entry.tile_palette.data(), palette.data(), kPaletteBytes) != 0) {
    std::memcpy(entry.tile_palette.data(), palette.data(), kPaletteBytes);
  }
  // A refilled entry has its buffers at their size already: nothing is
  // allocated or zero-filled, every byte is overwritten below.
  const size_t width = rect_width(source);
  entry.tile_source.resize(rect_rows(source) * width);
  for (uint64_t k = 0; width != 0 && k < rect_rows(source); ++k) {
    std::memcpy(entry.tile_source.data() + k * width,
                frame.data() + (source.row_begin + k) * plan.raw_width + source.col_begin, width);
  }
  const size_t out_width = rect_width(out);
  entry.tile_output.resize(rect_rows(out) * out_width);
  for (uint64_t k = 0; out_width != 0 && k < rect_rows(out); ++k) {
    std::memcpy(entry.tile_output.data() + k * out_width,
                lane_output.data() + (out.row_begin + k) * plan.out_width + out.col_begin,
                out_width);
  }
  entry.tile_digest = rows_digest(entry.tile_source.data(), width, width, rect_rows(source));
}

void lookup_shared_tile(std::span<SharedTileBucket> buckets, size_t t, uint64_t tile_hash,
                        std::span<const uint8_t> frame,
                        std::span<const uint8_t, kPaletteBytes> palette,
                        const PackedPalette& packed, std::span<uint8_t> lane_output,
                        const PreprocessPlan& plan, const TileBase* base,
                        std::optional<uint64_t>* source_digest) {
  ETG_ENSURE(t < buckets.size() && t < plan.tiles.size());
  const ByteRect source = source_rect(plan.tiles[t]);
  const ByteRect out = output_rect(plan.tiles[t]);
  ETG_ENSURE(rect_inside(source, plan.raw_width, frame.size()));
  ETG_ENSURE(rect_inside(out, plan.out_width, lane_output.size()));
  SharedTileBucket& bucket = buckets[t];
  std::optional<uint64_t> local_digest;
  SourceDigest digest(source, plan.raw_width, frame,
                      source_digest != nullptr ? *source_digest : local_digest);
  uint64_t tested_fills;
  {
    std::shared_lock read(bucket.lock);
    for (const SharedTileEntry& entry : bucket.entries) {
      if (entry_matches(entry, source, plan.raw_width, tile_hash, digest, frame, palette)) {
        copy_entry_output(entry, out, plan.out_width, lane_output);
        return;
      }
    }
    tested_fills = bucket.fills;
  }
  // Computed with no bucket lock held; two lanes may both get here for one
  // tile, and the rescan below lets only the first insert it.
  compute_indexed_tile(plan, frame, palette, packed, t, lane_output, base);
  std::unique_lock write(bucket.lock);
  // Entries unchanged since the read scan cannot match now either.
  if (bucket.fills != tested_fills) {
    for (const SharedTileEntry& entry : bucket.entries) {
      if (entry_matches(entry, source, plan.raw_width, tile_hash, digest, frame, palette)) return;
    }
  }
  ++bucket.fills;
  const size_t count = bucket.entries.size();
  if (count >= kSharedTileEntries) {
    ETG_ENSURE(bucket.next_victim < count);
    SharedTileEntry& victim = bucket.entries[bucket.next_victim];
    fill_shared_tile_entry(plan, frame, palette, lane_output, t, tile_hash, victim);
    bucket.next_victim = (bucket.next_victim + 1) & (kSharedTileEntries - 1);
    if (source_digest != nullptr) *source_digest = victim.tile_digest;
    return;
  }
  SharedTileEntry entry;
  entry.tile_palette.resize(kPaletteBytes);
  entry.tile_source.reserve(rect_rows(source) * rect_width(source));
  entry.tile_output.reserve(rect_rows(out) * rect_width(out));
  fill_shared_tile_entry(plan, frame, palette, lane_output, t, tile_hash, entry);
  if (source_digest != nullptr) *source_digest = entry.tile_digest;
  bucket.entries.push_back(std::move(entry));
}

}  // namespace etg
