// Palette-indexed preprocessing through a lane's caches: the same bytes as
// preprocess_indexed_frame, with as little new work as the lane's history
// allows (same frame, a recent frame, or only the tiles nobody can supply).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "preprocess/indexed.h"
#include "preprocess/lane_cache.h"
#include "preprocess/plan.h"
#include "preprocess/shared_tiles.h"

namespace etg {

// Screening hashes; a match is always confirmed byte for byte.
// Over 64 bytes spread evenly over the frame (frame must not be empty).
uint64_t indexed_frame_hash(std::span<const uint8_t> frame);
// Over the 8 sample bytes of tile t.
uint64_t indexed_tile_hash(const PreprocessPlan& plan, std::span<const uint8_t> frame, size_t t);

// The caller holds the lane's LaneSlot lock for the whole call. `shared` is
// empty when the cross-lane cache is off; `background` is null when the frame
// has no background description. Records the outcome in cache.last_result.
void preprocess_indexed_frame_cached(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                                     std::span<const uint8_t, kPaletteBytes> palette,
                                     LaneFrameCache& cache, std::span<uint8_t> destination,
                                     std::span<SharedTileBucket> shared,
                                     const BackgroundInfo* background);

}  // namespace etg
