#include "preprocess/cached_indexed.h"

#include <bit>
#include <cstring>
#include <optional>
#include <utility>

#include "common/fault.h"
#include "preprocess/prefetch.h"

namespace etg {

namespace {

bool mask_bit(uint64_t mask, size_t t) { return (mask >> t) & 1; }

std::optional<uint64_t> call_mask(const BackgroundInfo* background) {
  if (background == nullptr) return std::nullopt;
  return background->dynamic_mask;
}

// The frame's tile hashes and tile digests, each computed at its first use
// in the call.
class FrameTileHashes {
 public:
  FrameTileHashes(const PreprocessPlan& plan, std::span<const uint8_t> frame)
      : plan_(plan), frame_(frame) {}

  uint64_t operator()(size_t t) {
    if (!mask_bit(known_, t)) {
      values_[t] = indexed_tile_hash(plan_, frame_, t);
      known_ |= uint64_t{1} << t;
    }
    return values_[t];
  }

  bool has_digest(size_t t) const { return mask_bit(known_digests_, t); }
  void set_digest(size_t t, uint64_t digest) {
    digests_[t] = digest;
    known_digests_ |= uint64_t{1} << t;
  }

  uint64_t digest(size_t t) {
    if (!mask_bit(known_digests_, t)) {
      ETG_ENSURE(t < plan_.tiles.size());
      digests_[t] = rect_digest(source_rect(plan_.tiles[t]), plan_.raw_width, frame_);
      known_digests_ |= uint64_t{1} << t;
    }
    return digests_[t];
  }

 private:
  const PreprocessPlan& plan_;
  std::span<const uint8_t> frame_;
  TileHashes values_;
  TileHashes digests_;
  uint64_t known_ = 0;
  uint64_t known_digests_ = 0;
};

// A saved frame keeps the tile hash of every tile its source holds (every
// tile, or in tile mode the dynamic ones), so a tile whose hash differs
// proves that the bytes differ before any of them is read. False only then.
bool tile_hashes_allow_equal(const TileHashes& saved, bool saved_tile_mode, uint64_t saved_mask,
                             FrameTileHashes& frame_hashes) {
  const uint64_t held = saved_tile_mode ? saved_mask & kAllTilesMask : kAllTilesMask;
  for (uint64_t rest = held; rest != 0; rest &= rest - 1) {
    const size_t t = static_cast<size_t>(std::countr_zero(rest));
    if (frame_hashes(t) != saved[t]) return false;
  }
  return true;
}

// Asks the memory system for every row of the rectangle; no byte is read.
void prefetch_rect(const ByteRect& rect, uint64_t stride, std::span<const uint8_t> bytes) {
  if (!rect_inside(rect, stride, bytes.size()) || rect.col_begin == rect.col_end) return;
  for (uint64_t y = rect.row_begin; y < rect.row_end; ++y) {
    const uint8_t* row = bytes.data() + y * stride;
    prefetch_line(row + rect.col_begin);
    prefetch_line(row + rect.col_end - 1);
  }
}

// Moves buffers, never bytes: the lane and its recent list share one fixed set.
void exchange_current(LaneFrameCache& cache, CachedFrame& entry) {
  std::swap(cache.saved_source, entry.saved_source);
  std::swap(cache.saved_output, entry.saved_output);
  std::swap(cache.tile_hashes, entry.tile_hashes);
  std::swap(cache.tile_digests, entry.tile_digests);
  std::swap(cache.digests_known, entry.digests_known);
  std::swap(cache.frame_hash, entry.frame_hash);
  std::swap(cache.tile_mode, entry.tile_mode);
  std::swap(cache.generation, entry.generation);
  std::swap(cache.dynamic_mask, entry.dynamic_mask);
}

void set_current_background(LaneFrameCache& cache, const BackgroundInfo* background) {
  cache.tile_mode = background != nullptr;
  cache.generation = background != nullptr ? background->generation : 0;
  cache.dynamic_mask = background != nullptr ? background->dynamic_mask : 0;
}

void copy_output_tile(const PreprocessPlan& plan, size_t t, std::span<const uint8_t> from,
                      std::span<uint8_t> to) {
  copy_rect(output_rect(plan.tiles[t]), plan.out_width, from, to);
}

BackgroundSlot& background_slot(LaneFrameCache& cache, const BackgroundInfo& background) {
  ETG_ENSURE(background.slot < kBackgroundSlots && background.slot < cache.background_slots.size());
  return cache.background_slots[background.slot];
}

void claim_background_generation(BackgroundSlot& slot, const BackgroundInfo& background) {
  if (slot.generation != background.generation) {
    slot.generation = background.generation;
    slot.valid_tiles = 0;
  }
}

void store_background_tile(const PreprocessPlan& plan, size_t t, const LaneFrameCache& cache,
                           BackgroundSlot& slot, const BackgroundInfo& background) {
  claim_background_generation(slot, background);
  // Allocates once per slot; later stores find the buffer at its size.
  if (slot.background_output.size() != cache.saved_output.size()) {
    slot.background_output.resize(cache.saved_output.size());
  }
  copy_output_tile(plan, t, cache.saved_output, slot.background_output);
  slot.valid_tiles |= uint64_t{1} << t;
}

void rebuild_lane(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                  std::span<const uint8_t, kPaletteBytes> palette, LaneFrameCache& cache,
                  const BackgroundInfo* background) {
  cache.last_result = kRebuilt;
  build_packed_palette(palette, cache.packed_palette);
  copy_source_tiles(plan, frame, cache.saved_source, call_mask(background));
  cache.frame_hash = indexed_frame_hash(frame);
  set_current_background(cache, background);
  ETG_ENSURE(cache.saved_palette.size() == kPaletteBytes);
  std::memcpy(cache.saved_palette.data(), palette.data(), kPaletteBytes);
  cache.recent.clear();
  cache.recent_victim = 0;
  for (BackgroundSlot& slot : cache.background_slots) slot.valid_tiles = 0;
  // The uncached kernel yields, pixel for pixel, the gray of sample_indexed_area
  // with this palette, without a per-pixel call.
  preprocess_indexed_frame(plan, frame, palette, cache.saved_output);
  for (size_t t = 0; t < kTileCount; ++t) cache.tile_hashes[t] = indexed_tile_hash(plan, frame, t);
  // No digest yet: a rebuild reads no tile twice.
  cache.digests_known = 0;
  cache.initialised = true;
  if (background == nullptr) return;
  BackgroundSlot& slot = background_slot(cache, *background);
  claim_background_generation(slot, *background);
  if (slot.background_output.size() != cache.saved_output.size()) {
    slot.background_output.resize(cache.saved_output.size());
  }
  for (size_t t = 0; t < kTileCount; ++t) {
    if (mask_bit(background->dynamic_mask, t)) continue;
    copy_output_tile(plan, t, cache.saved_output, slot.background_output);
    slot.valid_tiles |= uint64_t{1} << t;
  }
}

bool is_current_frame(const PreprocessPlan& plan, std::span<const uint8_t> frame, uint64_t hash,
                      FrameTileHashes& tile_hashes, const LaneFrameCache& cache,
                      const BackgroundInfo* background) {
  if (cache.tile_mode) {
    return background != nullptr && background->generation == cache.generation &&
           background->dynamic_mask == cache.dynamic_mask && hash == cache.frame_hash &&
           tile_hashes_allow_equal(cache.tile_hashes, true, cache.dynamic_mask, tile_hashes) &&
           source_tiles_equal(plan, frame, cache.saved_source, background->generation,
                              background->dynamic_mask, true, cache.generation, cache.dynamic_mask);
  }
  return hash == cache.frame_hash &&
         tile_hashes_allow_equal(cache.tile_hashes, false, 0, tile_hashes) &&
         source_tiles_equal(plan, frame, cache.saved_source, 0, std::nullopt, false, 0, 0);
}

bool take_recent_frame(const PreprocessPlan& plan, std::span<const uint8_t> frame, uint64_t hash,
                       FrameTileHashes& tile_hashes, LaneFrameCache& cache,
                       const BackgroundInfo* background) {
  for (CachedFrame& entry : cache.recent) {
    if (entry.tile_mode && (background == nullptr || background->generation != entry.generation ||
                            background->dynamic_mask != entry.dynamic_mask)) {
      continue;
    }
    if (entry.frame_hash != hash) continue;
    if (!tile_hashes_allow_equal(entry.tile_hashes, entry.tile_mode, entry.dynamic_mask,
                                 tile_hashes)) {
      continue;
    }
    if (!source_tiles_equal(
            plan, frame, entry.saved_source, background != nullptr ? background->generation : 0,
            call_mask(background), entry.tile_mode, entry.generation, entry.dynamic_mask)) {
      continue;
    }
    cache.last_result = kRecentHit;
    exchange_current(cache, entry);
    return true;
  }
  return false;
}

// Tile t from a recent frame whose source rectangle holds the same bytes.
bool take_recent_tile(const PreprocessPlan& plan, std::span<const uint8_t> frame, size_t t,
                      uint64_t tile_hash, FrameTileHashes& tile_hashes, LaneFrameCache& cache) {
  const ByteRect source = source_rect(plan.tiles[t]);
  // The first entry whose hash matches is compared byte for byte; once one
  // comparison has failed, the digest screens the others.
  bool compared = false;
  for (const CachedFrame& entry : cache.recent) {
    // A background tile of a tile-mode frame was never saved in its source.
    if (entry.tile_mode && !mask_bit(entry.dynamic_mask, t)) continue;
    if (entry.tile_hashes[t] != tile_hash) continue;
    if ((compared || tile_hashes.has_digest(t)) && mask_bit(entry.digests_known, t) &&
        entry.tile_digests[t] != tile_hashes.digest(t)) {
      continue;
    }
    compared = true;
    if (!rect_equal(source, plan.raw_width, frame, entry.saved_source)) continue;
    copy_output_tile(plan, t, entry.saved_output, cache.saved_output);
    return true;
  }
  return false;
}

CachedFrame& choose_victim(LaneFrameCache& cache) {
  if (cache.recent.size() >= kRecentFrames) {
    ETG_ENSURE(cache.recent_victim < cache.recent.size());
    CachedFrame& victim = cache.recent[cache.recent_victim];
    cache.recent_victim = (cache.recent_victim + 1) & (kRecentFrames - 1);
    return victim;
  }
  CachedFrame fresh;
  fresh.saved_source.assign(cache.saved_source.size(), 0);
  fresh.saved_output.assign(cache.saved_output.size(), 0);
  cache.recent.push_back(std::move(fresh));
  return cache.recent.back();
}

void assemble_by_tiles(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                       std::span<const uint8_t, kPaletteBytes> palette, uint64_t hash,
                       FrameTileHashes& tile_hashes, LaneFrameCache& cache,
                       std::span<SharedTileBucket> shared, const BackgroundInfo* background) {
  cache.last_result = kByTiles;
  // From here the victim holds the lane's previous frame and the lane's
  // buffers hold stale bytes that every tile below overwrites.
  CachedFrame& victim = choose_victim(cache);
  exchange_current(cache, victim);
  // The previous frame, converted with this palette, is where a tile that
  // must be computed finds the pixels it shares with it; a tile qualifies
  // when the previous frame's source holds its bytes.
  const TileBase previous{victim.saved_source, victim.saved_output};
  cache.digests_known = 0;
  const uint64_t previous_tiles = victim.tile_mode ? victim.dynamic_mask : kAllTilesMask;
  // The few dynamic tiles of a frame over a background are read from the
  // frame and the previous frame below; asking for all their rows at once
  // overlaps the misses of these rarely cached rectangles.
  if (background != nullptr) {
    for (uint64_t rest = background->dynamic_mask & kAllTilesMask; rest != 0; rest &= rest - 1) {
      const size_t t = static_cast<size_t>(std::countr_zero(rest));
      prefetch_rect(source_rect(plan.tiles[t]), plan.raw_width, frame);
      if (mask_bit(previous_tiles, t)) {
        prefetch_rect(source_rect(plan.tiles[t]), plan.raw_width, victim.saved_source);
      }
    }
  }

  BackgroundSlot* slot = nullptr;
  bool prefilled = false;
  if (background != nullptr) {
    slot = &background_slot(cache, *background);
    const bool covered =
        ((background->dynamic_mask | slot->valid_tiles) & kAllTilesMask) == kAllTilesMask;
    const bool enabled = background_prefill_enabled();
    prefilled = covered && enabled && slot->generation == background->generation;
    // A slot that never stored a tile has an empty image; it passes the
    // coverage test only when all 49 tiles are dynamic, so no prefilled byte
    // would be visible. Skip the prefill when the lengths differ.
    if (prefilled && slot->background_output.size() != cache.saved_output.size()) {
      prefilled = false;
    }
    if (prefilled && !cache.saved_output.empty()) {
      std::memcpy(cache.saved_output.data(), slot->background_output.data(),
                  cache.saved_output.size());
    }
  }

  for (size_t t = 0; t < kTileCount; ++t) {
    const bool background_tile = background != nullptr && !mask_bit(background->dynamic_mask, t);
    if (background_tile) {
      if (prefilled) {
        cache.tile_hashes[t] = 0;
        continue;
      }
      if (slot->generation != background->generation) {
        claim_background_generation(*slot, *background);
      } else if (mask_bit(slot->valid_tiles, t)) {
        copy_output_tile(plan, t, slot->background_output, cache.saved_output);
        cache.tile_hashes[t] = 0;
        continue;
      }
    }
    const uint64_t tile_hash = tile_hashes(t);
    if (!take_recent_tile(plan, frame, t, tile_hash, tile_hashes, cache)) {
      const TileBase* base = mask_bit(previous_tiles, t) ? &previous : nullptr;
      if (!shared.empty()) {
        std::optional<uint64_t> digest;
        if (tile_hashes.has_digest(t)) digest = tile_hashes.digest(t);
        lookup_shared_tile(shared, t, tile_hash, frame, palette, cache.packed_palette,
                           cache.saved_output, plan, base, &digest);
        if (digest) tile_hashes.set_digest(t, *digest);
      } else {
        compute_indexed_tile(plan, frame, palette, cache.packed_palette, t, cache.saved_output,
                             base);
        // Kept for the lookups of later frames, where a changed tile meets
        // the recent frames' versions of it.
        tile_hashes.digest(t);
      }
    }
    cache.tile_hashes[t] = tile_hash;
    // A digest is kept only where some lookup needed it: tiles that stay as
    // they are never pay for one.
    if (tile_hashes.has_digest(t)) {
      cache.tile_digests[t] = tile_hashes.digest(t);
      cache.digests_known |= uint64_t{1} << t;
    }
    if (background_tile) store_background_tile(plan, t, cache, *slot, *background);
  }

  copy_source_tiles(plan, frame, cache.saved_source, call_mask(background));
  cache.frame_hash = hash;
  set_current_background(cache, background);
}

}  // namespace

uint64_t indexed_frame_hash(std::span<const uint8_t> frame) {
  const uint64_t n = frame.size();
  ETG_ENSURE(n != 0);
  uint64_t h = 0x243f6a8885a308d3;
  for (uint64_t i = 0; i < 64; ++i) {
    const uint64_t b = frame[i * n / 64];
    h = std::rotl(h ^ (b * 0x9e3779b97f4a7c15), 13) * 0xbf58476d1ce4e5b9;
  }
  return h;
}

uint64_t indexed_tile_hash(const PreprocessPlan& plan, std::span<const uint8_t> frame, size_t t) {
  ETG_ENSURE(t < plan.tiles.size());
  const FrameTile& tile = plan.tiles[t];
  uint64_t h = uint64_t{t} ^ 0x9e3779b97f4a7c15;
  for (uint32_t offset : tile.sample_offsets) {
    ETG_ENSURE(offset < frame.size());
    const uint64_t b = frame[offset];
    h = std::rotl(h ^ (b * 0xbf58476d1ce4e5b9), 11) * 0x94d049bb133111eb;
  }
  return h;
}

void preprocess_indexed_frame_cached(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                                     std::span<const uint8_t, kPaletteBytes> palette,
                                     LaneFrameCache& cache, std::span<uint8_t> destination,
                                     std::span<SharedTileBucket> shared,
                                     const BackgroundInfo* background) {
  ETG_ENSURE(plan.tiles.size() == kTileCount);
  const bool rebuild = !cache.initialised || cache.saved_palette.size() != kPaletteBytes ||
                       std::memcmp(cache.saved_palette.data(), palette.data(), kPaletteBytes) != 0;
  if (rebuild) {
    rebuild_lane(plan, frame, palette, cache, background);
  } else {
    const uint64_t hash = indexed_frame_hash(frame);
    FrameTileHashes tile_hashes(plan, frame);
    if (is_current_frame(plan, frame, hash, tile_hashes, cache, background)) {
      cache.last_result = kSameFrame;
    } else if (!take_recent_frame(plan, frame, hash, tile_hashes, cache, background)) {
      assemble_by_tiles(plan, frame, palette, hash, tile_hashes, cache, shared, background);
    }
  }
  // Checked last: a wrong destination still leaves the cache consistent.
  ETG_ENSURE(cache.saved_output.size() == destination.size());
  if (!destination.empty()) {
    std::memcpy(destination.data(), cache.saved_output.data(), destination.size());
  }
}

}  // namespace etg
