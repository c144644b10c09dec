// The native step batch: every lane's finish, the terminal copies, the
// engine's resets once enough lanes have finished, and each lane's next
// 84x84 gray frame through its frame cache into its ring, on the processor's
// pool. Lane i owns frame_stack * 7056 bytes of stack and of output, one
// head, 76800 bytes of terminal_indexed and 768 of terminal_palettes.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "common/result.h"
#include "engine/image_processor.h"
#include "engine/native_lanes.h"
#include "engine/shapes.h"

namespace etg {

// Checks stack and heads, then output, terminal_indexed and
// terminal_palettes; the geometry check comes first, the seed pairing after.
Status validate_native_step_shapes(const ImageProcessor& processor, Shape stack, Shape heads,
                                   Shape output, Shape terminal_indexed, Shape terminal_palettes);

// Flat views of the arrays of one step batch, shapes already checked.
struct NativeStepBuffers {
  std::span<uint8_t> stack;
  std::span<int64_t> heads;
  std::span<uint8_t> output;
  std::span<uint8_t> terminal_indexed;
  std::span<uint8_t> terminal_palettes;
  std::optional<std::span<const uint32_t>> reset_seeds;
};

// Shared by the lane workers of one call; lives for the call.
struct NativeStepBatchState {
  explicit NativeStepBatchState(uint64_t num_envs);

  NativeErrorFlag error_flag;
  std::atomic<bool> any_terminal{false};
  // Incremented (acquire-release) by every lane whose finish had no error, so
  // a pending flag stored before an increment is seen by later sweeps. On a
  // cache line of its own: every lane writes it, and the flags above and the
  // fields below are read by every lane.
  alignas(64) std::atomic<uint64_t> finished_lanes{0};
  // One per lane: set by a terminal lane, taken by exchange in a sweep.
  alignas(64) std::unique_ptr<std::atomic<uint8_t>[]> reset_pending;
  uint64_t lanes = 0;
  // The lowest terminal lane whose head was not a slot index (UINT64_MAX: none).
  std::atomic<uint64_t> bad_terminal_head{UINT64_MAX};
};

// With the interpreter lock released: start, then (unless start failed) the
// lane job on the processor's pool. A terminal lane whose head was not a slot
// index is left unchanged while every other lane is still done; it is then
// reported as an internal fault, after the job.
void run_native_step_batch(ImageProcessor& processor, const NativeLaneApi& api,
                           const NativeStepBuffers& buffers, NativeStepBatchState& state);

// The lane job alone (inside a job of the processor's pool): hands the lanes
// out one at a time from a shared iterator to one consuming loop per worker.
void native_step_job(ImageProcessor& processor, const NativeLaneApi& api,
                     const NativeStepBuffers& buffers, NativeStepBatchState& state);

}  // namespace etg
