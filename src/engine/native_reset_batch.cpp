/*
 * Refills the rings of the masked lanes from the engine and recomposes observations across the
 * batch. The calling thread checks the preconditions and then blocks while pool workers run ranges
 * of lanes. Each lane writes its own ring, head, observation and cache slot; the error flag and,
 * when enabled, the shared tile buckets are common to all. A failing lane does not stop the
 * others, so the caller has to look at the flag after the run.
 */
#include "engine/native_reset_batch.h"

#include <cstring>
#include <mutex>

#include "common/fault.h"
#include "engine/lane_regions.h"
#include "engine/worker_pool.h"
#include "preprocess/cached_indexed.h"
#include "preprocess/compose.h"

namespace etg {

namespace {

// Resets lane i's ring from the engine; false when the lane stays untouched.
bool reset_lane_from_engine(ImageProcessor& processor, const NativeLaneApi& api,
                            const NativeResetBuffers& buffers, uint64_t i, std::span<uint8_t> ring,
                            NativeErrorFlag& error_flag) {
  // The engine's reset has to precede the fetch below, so that the frame fetched is the one after
  // the reset. Without a function or seeds, the engine's current frame is used as it stands.
  if (api.reset != nullptr && buffers.seeds) {
    ETG_ENSURE(i < buffers.seeds->size());
    const LaneStatus status{api.reset(api.context, i, (*buffers.seeds)[i])};
    if (status.error()) {
      error_flag.set_by_status();
      return false;
    }
  }
  const uint8_t* frame = api.frame(api.context, i);
  if (frame == nullptr) {
    error_flag.set_by_null_address(NativeFunction::frame, i);
    return false;
  }
  const uint8_t* palette = api.palette(api.context, i);
  if (palette == nullptr) {
    error_flag.set_by_null_address(NativeFunction::palette, i);
    return false;
  }
  // Stays empty when the shared cache is switched off.
  std::span<SharedTileBucket> shared;
  if (processor.shared_tile_cache) shared = processor.shared_tile_buckets;
  LaneSlot& slot = processor.lane_slots[i];
  // Guards the lane's cache. The native calls above are made before the lock is taken, and it is
  // then held until the ring and head are complete.
  std::lock_guard<std::mutex> hold(slot.lock);
  preprocess_indexed_frame_cached(
      processor.plan, std::span<const uint8_t>(frame, kNativeFrameBytes),
      std::span<const uint8_t, kPaletteBytes>(palette, kPaletteBytes), slot.cache,
      ring.first(kIndexedOutputBytes), shared, nullptr);
  for (uint64_t k = 1; k < processor.frame_stack; ++k) {
    std::memcpy(ring.data() + k * kIndexedOutputBytes, ring.data(), kIndexedOutputBytes);
  }
  // Reached only after both fetches succeeded, so a failed lane keeps its old head along with its
  // old ring.
  buffers.heads[i] = 0;
  return true;
}

void native_reset_lanes(ImageProcessor& processor, const NativeLaneApi& api,
                        const NativeResetBuffers& buffers, NativeErrorFlag& error_flag,
                        uint64_t begin, uint64_t end) {
  // With 4 slots a lane owns 4 * 7056 = 28224 bytes, and lane 2 starts at byte 56448 of both stack
  // and output.
  const uint64_t lane_bytes = processor.frame_stack * kIndexedOutputBytes;
  for (uint64_t i = begin; i < end; ++i) {
    ETG_ENSURE(i < buffers.mask.size() && i < buffers.heads.size());
    const std::span<uint8_t> ring = lane_region(buffers.stack, i, lane_bytes);
    const std::span<uint8_t> observation = lane_region(buffers.output, i, lane_bytes);
    // A zero mask byte short-circuits the test: the engine is not called, and the lane is composed
    // from the ring and head it already has. A selected lane that fails skips composing.
    if (buffers.mask[i] != 0 &&
        !reset_lane_from_engine(processor, api, buffers, i, ring, error_flag)) {
      continue;
    }
    compose_stacked_observation(processor.plan, processor.frame_stack, processor.layout, ring,
                                static_cast<uint64_t>(buffers.heads[i]), observation);
  }
}

// Splits the lanes over the pool by halving, down to single lanes.
void native_reset_job(ImageProcessor& processor, const NativeLaneApi& api,
                      const NativeResetBuffers& buffers, NativeErrorFlag& error_flag) {
  parallel_for(0, processor.num_envs, [&](uint64_t begin, uint64_t end) {
    native_reset_lanes(processor, api, buffers, error_flag, begin, end);
  });
}

}  // namespace

Status validate_native_reset_shapes(const ImageProcessor& processor, Shape mask, Shape stack,
                                    Shape heads, Shape output) {
  const uint64_t n = processor.num_envs;
  const uint64_t fs = processor.frame_stack;
  // For 8 lanes of 4 frames this is (8, 4, 84, 84) in CHW and (8, 84, 84, 4) otherwise.
  const Extents observation = processor.layout == kLayoutChw
                                  ? Extents{n, fs, kSpecialOutSize, kSpecialOutSize}
                                  : Extents{n, kSpecialOutSize, kSpecialOutSize, fs};
  if (shape_is(mask, {n}) && shape_is(stack, {n, fs, kSpecialOutSize, kSpecialOutSize, 1}) &&
      shape_is(heads, {n}) && shape_is(output, observation)) {
    return {};
  }
  return Error::value("native reset arrays have invalid shapes");
}

void run_native_reset_batch(ImageProcessor& processor, const NativeLaneApi& api,
                            const NativeResetBuffers& buffers, NativeErrorFlag& error_flag) {
  ETG_ENSURE(api.frame != nullptr && api.palette != nullptr && processor.worker_pool != nullptr);
  // The workers index lane_slots by lane number without a check of their own, so they rely on this
  // equality.
  ETG_ENSURE(processor.frame_stack != 0 && processor.lane_slots.size() == processor.num_envs);
  run_and_wait(*processor.worker_pool,
               [&] { native_reset_job(processor, api, buffers, error_flag); });
}

}  // namespace etg
