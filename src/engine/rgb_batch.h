// The RGB methods of an ImageProcessor on plain buffers: the shape checks
// (run with the interpreter lock held, before anything is written) and the
// lane work (run with it released). Batch jobs spread their lanes over the
// processor's pool; the single-lane work runs on the calling thread.
//
// Every lane owns frame_stack slots of F = out_height * out_width *
// out_channels bytes in `stack` (L = frame_stack * F bytes per lane), its
// observation of L bytes in `output` and one int64 in `heads`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "common/result.h"
#include "engine/image_processor.h"
#include "engine/shapes.h"
#include "preprocess/rgb_kernels.h"

namespace etg {

// (num_envs, raw_height, raw_width, 3): stands for a frame list's items,
// which validate_frame_list checks on their own.
std::array<int64_t, 4> batch_frame_shape(const ImageProcessor& processor);

// Checks current, stack, heads, output and (when given) previous against the
// processor, in that order; the first mismatch gives its ValueError.
Status validate_batch_shapes(const ImageProcessor& processor, Shape current, Shape stack,
                             Shape heads, Shape output, std::optional<Shape> previous);

// The frames of a frame list: num_envs items of (raw_height, raw_width, 3).
// name is "current" or "previous".
Status validate_frame_list(const ImageProcessor& processor, const char* name,
                           std::span<const Shape> frames);

Status validate_reset_mask(const ImageProcessor& processor, Shape reset_mask);

// step_lane_into: current, stack, head and output of one lane.
Status validate_lane_step_shapes(const ImageProcessor& processor, Shape current, Shape stack,
                                 Shape head, Shape output);

// repeat_last_lane_into: stack, head and output of one lane.
Status validate_lane_repeat_shapes(const ImageProcessor& processor, Shape stack, Shape head,
                                   Shape output);

// Flat byte views of the arrays of one batch call, shapes already checked.
struct BatchBuffers {
  std::span<int64_t> heads;
  MutBytes stack;
  MutBytes output;
};

// step_into: lane i's frame is bytes [i*C, (i+1)*C) of current (and previous).
void run_step_job(const ImageProcessor& processor, ConstBytes current,
                  std::optional<ConstBytes> previous, const BatchBuffers& buffers);

// step_frames_into: lane i's frame is current[i] (and previous[i]).
void run_step_frames_job(const ImageProcessor& processor, std::span<const ConstBytes> current,
                         std::optional<std::span<const ConstBytes>> previous,
                         const BatchBuffers& buffers);

// reset_into: lanes whose reset_mask byte is non-zero are refilled from their
// frame; every lane's observation is rewritten.
void run_reset_job(const ImageProcessor& processor, ConstBytes current, ConstBytes reset_mask,
                   const BatchBuffers& buffers);

void run_reset_frames_job(const ImageProcessor& processor, std::span<const ConstBytes> current,
                          ConstBytes reset_mask, const BatchBuffers& buffers);

// One lane on the calling thread: stack is the lane's ring, head one int64.
void step_lane_detached(const ImageProcessor& processor, ConstBytes current, MutBytes stack,
                        std::span<int64_t> head, MutBytes output);

// Copies the newest frame into the next slot. A head outside
// [0, frame_stack) has no slot to copy: ValueError, nothing written.
Status repeat_last_lane_detached(const ImageProcessor& processor, MutBytes stack,
                                 std::span<int64_t> head, MutBytes output);

}  // namespace etg
