/*
 * Advances every lane by one engine step: start runs once on the calling thread, then pool workers
 * take lanes one at a time, finish them and write the next ring slot and observation. A terminal
 * lane saves its raw frame and palette before it is counted, because from a given count on,
 * workers let the engine begin pending resets while other lanes are still running. Lanes affect
 * each other through the shared state, whose error flag makes later lanes stop early. Each call
 * needs a fresh state, as neither the count nor the error flag is ever set back.
 */
#include "engine/native_step_batch.h"

#include <cstring>
#include <mutex>

#include "common/fault.h"
#include "engine/lane_regions.h"
#include "engine/worker_pool.h"
#include "preprocess/cached_indexed.h"
#include "preprocess/compose.h"

namespace etg {

namespace {

// One lane's regions of the five arrays.
struct NativeStepLane {
  uint64_t index;
  std::span<uint8_t> ring;
  // A reference, so assigning it in step updates the caller's heads array.
  int64_t& head;
  std::span<uint8_t> observation;
  std::span<uint8_t> terminal_frame;
  std::span<uint8_t> terminal_palette;
};

// The lanes of one call in increasing order; advanced only under the
// consuming loops' mutex, and only to take the next lane.
class NativeLaneIterator {
 public:
  explicit NativeLaneIterator(uint64_t lanes) : lanes_(lanes) {}
  bool next(uint64_t& lane) {
    if (next_ >= lanes_) return false;
    lane = next_++;
    return true;
  }

 private:
  uint64_t lanes_;
  uint64_t next_ = 0;
};

// One object serves all consuming loops at once. Its own members do not change after construction;
// what changes lies behind the references, in per-lane regions, locked slots or atomics.
class NativeStepLaneWorker {
 public:
  NativeStepLaneWorker(ImageProcessor& processor, const NativeLaneApi& api,
                       const NativeStepBuffers& buffers, NativeStepBatchState& state)
      : processor_(processor), api_(api), buffers_(buffers), state_(state),
        lane_bytes_(processor.frame_stack * kIndexedOutputBytes) {}

  NativeStepLane lane(uint64_t i) const {
    // lane_region checks the byte views, but indexing a span makes no promised check, so the head
    // needs this one.
    ETG_ENSURE(i < buffers_.heads.size());
    return {i,
            lane_region(buffers_.stack, i, lane_bytes_),
            buffers_.heads[i],
            lane_region(buffers_.output, i, lane_bytes_),
            lane_region(buffers_.terminal_indexed, i, kNativeFrameBytes),
            lane_region(buffers_.terminal_palettes, i, kNativePaletteBytes)};
  }

  // Every early return leaves the lane's ring, head and observation as they were, though its
  // terminal arrays may already be filled.
  void step(const NativeStepLane& lane) {
    const LaneStatus status{api_.finish(api_.context, lane.index)};
    // A failed lane is not counted. With 8 lanes and a threshold of 8, one failure keeps the count
    // at 7 or less and no sweep runs.
    if (status.error()) {
      state_.error_flag.set_by_status();
      return;
    }
    // Has to come before the count: once counted, any worker's sweep may start this lane's reset,
    // and the engine's frame may then no longer be the final one.
    if (status.terminal() && !copy_terminal_frame(lane)) return;
    // fetch_add returns the old value, so adding 1 gives this lane's place in the finishing order.
    // With 8 lanes and a threshold of 6, the 6th, 7th and 8th each sweep, which also catches lanes
    // that turn terminal after the first sweep.
    const uint64_t finished = state_.finished_lanes.fetch_add(1, std::memory_order_acq_rel) + 1;
    if (finished >= processor_.async_reset_threshold && api_.reset_start != nullptr &&
        buffers_.reset_seeds) {
      sweep_pending_resets();
    }
    // Tested after the sweep, so pending resets are still started when another lane has failed. An
    // error raised by this lane's own sweep stops it here too.
    if (state_.error_flag.is_set()) return;

    const uint64_t fs = processor_.frame_stack;
    const uint64_t old_head = static_cast<uint64_t>(lane.head);
    const uint64_t new_head = (old_head + 1) % fs;  // wraps at 2^64: head -1 steps to 0
    const std::span<uint8_t> destination =
        lane.ring.subspan(new_head * kIndexedOutputBytes, kIndexedOutputBytes);
    if (status.terminal()) {
      // The old head is about to serve as a read offset, so wrapping is not enough here. With 4
      // slots, head 5 gives a valid new slot 2, but reading slot 5 would leave the ring. Head -1
      // is accepted for a running lane and refused for a terminal one.
      if (old_head >= fs) {
        record_bad_terminal_head(lane.index);
        return;
      }
      // Set-only: a flag already set is not written again.
      if (!state_.any_terminal.load(std::memory_order_relaxed)) {
        state_.any_terminal.store(true, std::memory_order_relaxed);
      }
      // A terminal lane repeats its latest gray frame instead of asking the engine again, since
      // its reset may already be under way. With one slot, source and destination are the same,
      // and memcpy must not be given overlapping ranges.
      if (old_head != new_head) {
        std::memcpy(destination.data(), lane.ring.data() + old_head * kIndexedOutputBytes,
                    kIndexedOutputBytes);
      }
    } else if (status.frame_unchanged() && processor_.frame_sequence) {
      // The unchanged frame is taken from the lane's cache, with no call for frame or palette.
      LaneSlot& slot = processor_.lane_slots[lane.index];
      std::lock_guard<std::mutex> hold(slot.lock);
      // Anything but one whole reduced frame would make the copy below read the wrong length.
      ETG_ENSURE(slot.cache.saved_output.size() == kIndexedOutputBytes);
      std::memcpy(destination.data(), slot.cache.saved_output.data(), kIndexedOutputBytes);
    } else if (!preprocess_lane(lane.index, status, destination)) {
      return;
    }
    // Written only once the slot is filled, so the head does not point at a slot that failed.
    lane.head = static_cast<int64_t>(new_head);
    compose_stacked_observation(processor_.plan, fs, processor_.layout, lane.ring, new_head,
                                lane.observation);
  }

 private:
  // frame then palette; false (the error flag set) when either is null.
  bool fetch_frame(uint64_t lane, const uint8_t*& frame, const uint8_t*& palette) {
    frame = api_.frame(api_.context, lane);
    if (frame == nullptr) {
      state_.error_flag.set_by_null_address(NativeFunction::frame, lane);
      return false;
    }
    palette = api_.palette(api_.context, lane);
    if (palette == nullptr) {
      state_.error_flag.set_by_null_address(NativeFunction::palette, lane);
      return false;
    }
    return true;
  }

  bool copy_terminal_frame(const NativeStepLane& lane) {
    const uint8_t* frame;
    const uint8_t* palette;
    // Both addresses are fetched before either copy, so a null palette leaves both terminal arrays
    // untouched.
    if (!fetch_frame(lane.index, frame, palette)) return false;
    std::memcpy(lane.terminal_frame.data(), frame, kNativeFrameBytes);
    std::memcpy(lane.terminal_palette.data(), palette, kNativePaletteBytes);
    // Stored before this lane is counted, so every sweep after the count sees it.
    state_.reset_pending[lane.index].store(1, std::memory_order_relaxed);
    return true;
  }

  // Every pending lane, in lane order, gets its reset_start from exactly one
  // sweep; an error does not stop the sweep.
  void sweep_pending_resets() {
    // Dereferenced without a test: step calls the sweep only when seeds were given.
    const std::span<const uint32_t> seeds = *buffers_.reset_seeds;
    for (uint64_t j = 0; j < state_.lanes; ++j) {
      // A clear flag is skipped without a write: exchanging it would change
      // nothing, and every sweep of every lane would otherwise take each
      // flag's cache line for writing. A flag stored before an increment that
      // preceded ours is visible to this load.
      if (state_.reset_pending[j].load(std::memory_order_relaxed) == 0) continue;
      // Two sweeps can both load 1 above, but only one gets 1 back from the exchange; the other
      // moves on, so the lane's seed is used once.
      if (state_.reset_pending[j].exchange(0, std::memory_order_acq_rel) == 0) continue;
      ETG_ENSURE(j < seeds.size());
      // Lane j is often not the lane this worker is stepping, so the engine gets reset_start from
      // whichever worker took the flag.
      const LaneStatus status{api_.reset_start(api_.context, j, seeds[j])};
      if (status.error()) state_.error_flag.set_by_status();
    }
  }

  void record_bad_terminal_head(uint64_t lane) {
    // Keeps the minimum without a lock: if lanes 5 and 2 both report, 2 remains in either order,
    // because a failed exchange reloads seen and the comparison is made again.
    uint64_t seen = state_.bad_terminal_head.load(std::memory_order_relaxed);
    while (lane < seen &&
           !state_.bad_terminal_head.compare_exchange_weak(seen, lane, std::memory_order_relaxed)) {
    }
  }

  // Fetches the frame and palette, then preprocesses through the lane's cache
  // under its lock; background runs under that lock too. False when a fetch
  // returned null (nothing written).
  bool preprocess_lane(uint64_t lane, LaneStatus status, std::span<uint8_t> destination) {
    const uint8_t* frame;
    const uint8_t* palette;
    if (!fetch_frame(lane, frame, palette)) return false;
    LaneSlot& slot = processor_.lane_slots[lane];
    std::lock_guard<std::mutex> hold(slot.lock);
    BackgroundInfo background;
    // Stays null unless the status announces a background and the engine supplied the function;
    // either one alone is not enough.
    const BackgroundInfo* background_info = nullptr;
    if (status.background_present() && api_.background != nullptr) {
      const uint8_t* description = api_.background(api_.context, lane);
      if (description == nullptr) {
        state_.error_flag.set_by_null_address(NativeFunction::background, lane);
        return false;
      }
      uint64_t words[2];
      // The description is a plain byte pointer with no promised alignment, so its 16 bytes are
      // copied into two 64-bit words rather than read through a cast. The words keep the
      // platform's byte order.
      std::memcpy(words, description, kNativeBackgroundBytes);
      background = {status.background_slot(), words[0], words[1]};
      background_info = &background;
    }
    std::span<SharedTileBucket> shared;
    if (processor_.shared_tile_cache) shared = processor_.shared_tile_buckets;
    preprocess_indexed_frame_cached(
        processor_.plan, std::span<const uint8_t>(frame, kNativeFrameBytes),
        std::span<const uint8_t, kPaletteBytes>(palette, kPaletteBytes), slot.cache, destination,
        shared, background_info);
    return true;
  }

  ImageProcessor& processor_;
  const NativeLaneApi& api_;
  const NativeStepBuffers& buffers_;
  NativeStepBatchState& state_;
  uint64_t lane_bytes_;
};

}  // namespace

Status validate_native_step_shapes(const ImageProcessor& processor, Shape stack, Shape heads,
                                   Shape output, Shape terminal_indexed, Shape terminal_palettes) {
  const uint64_t n = processor.num_envs;
  const uint64_t fs = processor.frame_stack;
  if (!shape_is(stack, {n, fs, kSpecialOutSize, kSpecialOutSize, 1}) || !shape_is(heads, {n})) {
    return Error::value("stack or heads has an invalid shape");
  }
  const Extents observation = processor.layout == kLayoutChw
                                  ? Extents{n, fs, kSpecialOutSize, kSpecialOutSize}
                                  : Extents{n, kSpecialOutSize, kSpecialOutSize, fs};
  // The three arrays share one message, so a wrong terminal array is also reported as output.
  if (!shape_is(output, observation) ||
      !shape_is(terminal_indexed, {n, kSpecialRawHeight, kSpecialRawWidth}) ||
      !shape_is(terminal_palettes, {n, 256, 3})) {
    return Error::value("output has an invalid shape");
  }
  return {};
}

NativeStepBatchState::NativeStepBatchState(uint64_t num_envs)
    : reset_pending(std::make_unique<std::atomic<uint8_t>[]>(num_envs)), lanes(num_envs) {
  for (uint64_t i = 0; i < num_envs; ++i) reset_pending[i].store(0, std::memory_order_relaxed);
}

void native_step_job(ImageProcessor& processor, const NativeLaneApi& api,
                     const NativeStepBuffers& buffers, NativeStepBatchState& state) {
  ETG_ENSURE(api.finish != nullptr && api.frame != nullptr && api.palette != nullptr);
  ETG_ENSURE(processor.frame_stack != 0 && processor.lane_slots.size() == processor.num_envs);
  ETG_ENSURE(state.lanes == processor.num_envs && buffers.heads.size() == processor.num_envs);
  // The worker and the iterator live in this stack frame and the lambdas hold them by reference,
  // so no consuming loop may outlive this call.
  NativeStepLaneWorker worker(processor, api, buffers, state);
  NativeLaneIterator lanes(processor.num_envs);
  parallel_consume([&](uint64_t& lane) { return lanes.next(lane); },
                   // The regions are checked before the lane's first native call.
                   [&](uint64_t lane) { worker.step(worker.lane(lane)); });
}

void run_native_step_batch(ImageProcessor& processor, const NativeLaneApi& api,
                           const NativeStepBuffers& buffers, NativeStepBatchState& state) {
  ETG_ENSURE(api.start != nullptr && processor.worker_pool != nullptr);
  // Has to succeed before any finish. On an error the pool is not used, and all arrays stay as the
  // caller passed them.
  const LaneStatus started{api.start(api.context)};
  if (started.error()) {
    state.error_flag.set_by_status();
    return;
  }
  run_and_wait(*processor.worker_pool,
               [&] { native_step_job(processor, api, buffers, state); });
  // Read after the wait, when no worker can still lower it. UINT64_MAX can mean none because lane
  // numbers stay below num_envs. The fault text names the condition that was broken.
  if (state.bad_terminal_head.load(std::memory_order_acquire) != UINT64_MAX) {
    ETG_FAULT("terminal lane head < frame_stack");
  }
}

}  // namespace etg
