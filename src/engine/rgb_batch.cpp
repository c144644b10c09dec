/*
 * Turns raw RGB frames into stacked observations for many lanes at once, keeping each lane's
 * recent frames in a ring of preprocessed slots. Callers first run a validate function, which
 * compares array shapes with the processor's plan, and then a job on the flat byte views. A job
 * derives slot and lane sizes, works out how many lanes its buffers hold and hands lane ranges to
 * the worker pool. Each lane writes a slot, moves its head and composes its observation from the
 * ring, touching only its own slices, so lanes need no locks between them.
 */
#include "engine/rgb_batch.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>

#include "common/fault.h"
#include "engine/lane_regions.h"
#include "engine/worker_pool.h"
#include "preprocess/compose.h"

namespace etg {

namespace {

// "[8, 84, 84, 4]"
std::string shape_text(const Extents& extents) {
  std::string text = "[";
  for (const uint64_t extent : extents) {
    // The opening bracket counts as one character, so the separator is skipped before the first
    // extent only.
    if (text.size() > 1) text += ", ";
    text += std::to_string(extent);
  }
  return text + "]";
}

// An empty Status means success, which is why callers test !s and pass the error straight on. The
// message is built only on a mismatch.
Status expect_shape(Shape shape, const Extents& expected, const char* name) {
  if (shape_is(shape, expected)) return {};
  return Error::value(std::string(name) + " must have shape " + shape_text(expected));
}

// Same check for a vector with one entry per lane. The message uses one-element tuple form, "(8,)"
// for 8 lanes, where shape_text would give "[8]".
Status expect_lane_vector(Shape shape, uint64_t num_envs, const char* name) {
  if (shape_is(shape, {num_envs})) return {};
  return Error::value(std::string(name) + " must have shape (" + std::to_string(num_envs) + ",)");
}

uint64_t frame_bytes(const ImageProcessor& processor) {
  const PreprocessPlan& plan = processor.plan;
  return plan.out_height * plan.out_width * plan.out_channels;
}

// Raw frames have a fixed 3 bytes per pixel, whatever out_channels is: 210 x 160 gives 100800
// bytes.
uint64_t raw_frame_bytes(const ImageProcessor& processor) {
  return processor.plan.raw_height * processor.plan.raw_width * 3;
}

// Byte sizes used to slice the flat buffers. With 84 x 84 x 1 output and frame_stack 4, frame is
// 7056 and lane is 28224.
struct Geometry {
  uint64_t frame;  // F: one slot
  uint64_t lane;   // L: a lane's ring, and its observation
};

Geometry lane_geometry(const ImageProcessor& processor) {
  const uint64_t frame = frame_bytes(processor);
  // frame_stack is a modulus when the head advances, so zero must be stopped before any lane runs.
  ETG_ENSURE(frame != 0 && processor.frame_stack != 0);
  return {frame, frame * processor.frame_stack};
}

// The scarcest buffer decides the number of lanes. Jobs index heads[i] directly, so the lane count
// must not exceed heads.size().
uint64_t batch_lane_count(const BatchBuffers& buffers, const Geometry& geometry) {
  return std::min({static_cast<uint64_t>(buffers.heads.size()),
                   region_count(buffers.stack.size(), geometry.lane),
                   region_count(buffers.output.size(), geometry.lane)});
}

// Steps one lane's ring: the new frame goes into slot (head + 1) mod frame_stack.
void step_lane(const ImageProcessor& processor, const Geometry& geometry, ConstBytes frame,
               std::optional<ConstBytes> previous, MutBytes ring, int64_t& head,
               MutBytes observation) {
  // Slot offsets reach up to frame_stack * frame, so the ring has to be exactly one lane long.
  ETG_ENSURE(ring.size() == geometry.lane);
  // The increment wraps at 2^64, so head -1 steps into slot 0.
  const uint64_t next = (static_cast<uint64_t>(head) + 1) % processor.frame_stack;
  // The slot after the head holds the oldest frame, which this overwrites. With frame_stack 4 and
  // head 3, next is 4 % 4 = 0.
  preprocess_rgb_frame(processor.plan, frame, previous, ring.subspan(next * geometry.frame,
                                                                     geometry.frame));
  // The head moves only once the slot is filled, so it does not name a slot whose frame is still
  // being written.
  head = static_cast<int64_t>(next);
  compose_stacked_observation(processor.plan, processor.frame_stack, processor.layout, ring, next,
                              observation);
}

// Refills one lane's ring from one frame: resampled once into slot 0, copied
// into the other slots.
void reset_lane(const ImageProcessor& processor, const Geometry& geometry, ConstBytes frame,
                MutBytes ring, int64_t& head, MutBytes observation) {
  ETG_ENSURE(ring.size() == geometry.lane);
  preprocess_rgb_frame(processor.plan, frame, std::nullopt, ring.first(geometry.frame));
  // Filling the whole ring removes frames from before the reset, so they cannot show up in later
  // observations. With frame_stack 1 the loop does nothing.
  for (uint64_t slot = 1; slot < processor.frame_stack; ++slot) {
    std::memcpy(ring.data() + slot * geometry.frame, ring.data(), geometry.frame);
  }
  // The slots are identical here, so any head would give the same observation; 0 makes the next
  // step write slot 1, or slot 0 again when there is only one.
  head = 0;
  compose_stacked_observation(processor.plan, processor.frame_stack, processor.layout, ring, 0,
                              observation);
}

// Spreads lanes [0, lanes) over the processor's pool by halving, cut about
// once per worker and further only where workers take pieces: cutting every
// range down to single lanes costs a hand-over per lane.
void run_lanes(const ImageProcessor& processor, uint64_t lanes,
               FunctionRef<void(uint64_t, uint64_t)> lane_range) {
  ETG_ENSURE(processor.worker_pool != nullptr);
  // parallel_for_adaptive runs the whole range in one piece on a thread that is no pool worker, so
  // it has to be called from inside a pool job. run_and_wait returns only when the job is done,
  // which keeps the references captured by the lane lambdas valid, and it rethrows an exception
  // from the job.
  run_and_wait(*processor.worker_pool, [&] { parallel_for_adaptive(0, lanes, lane_range); });
}

}  // namespace

// The extents are signed so that the array can be viewed as a Shape and go through
// validate_batch_shapes in place of a real array's shape.
std::array<int64_t, 4> batch_frame_shape(const ImageProcessor& processor) {
  return {static_cast<int64_t>(processor.num_envs), static_cast<int64_t>(processor.plan.raw_height),
          static_cast<int64_t>(processor.plan.raw_width), 3};
}

Status validate_batch_shapes(const ImageProcessor& processor, Shape current, Shape stack,
                             Shape heads, Shape output, std::optional<Shape> previous) {
  const PreprocessPlan& plan = processor.plan;
  const uint64_t n = processor.num_envs;
  const Extents frames = {n, plan.raw_height, plan.raw_width, 3};
  if (Status s = expect_shape(current, frames, "current"); !s) return s;
  if (Status s = expect_shape(stack,
                              {n, processor.frame_stack, plan.out_height, plan.out_width,
                               plan.out_channels},
                              "stack");
      !s) {
    return s;
  }
  if (Status s = expect_lane_vector(heads, n, "heads"); !s) return s;
  // The observation merges the stack axis into the channel axis: 4 frames of 3 channels become 12
  // planes.
  const uint64_t planes = processor.frame_stack * plan.out_channels;
  // The planes come before height and width in the CHW layout and last otherwise: for 8 lanes of
  // 84 x 84 with 12 planes, [8, 12, 84, 84] or [8, 84, 84, 12].
  const Extents observation = processor.layout == kLayoutChw
                                  ? Extents{n, planes, plan.out_height, plan.out_width}
                                  : Extents{n, plan.out_height, plan.out_width, planes};
  if (Status s = expect_shape(output, observation, "output"); !s) return s;
  if (previous) return expect_shape(*previous, frames, "previous");
  return {};
}

Status validate_frame_list(const ImageProcessor& processor, const char* name,
                           std::span<const Shape> frames) {
  const PreprocessPlan& plan = processor.plan;
  const Extents frame = {plan.raw_height, plan.raw_width, 3};
  // A wrong frame count skips the loop, and the first bad frame ends it. Both cases share one
  // message, which does not say which frame failed.
  bool ok = frames.size() == processor.num_envs;
  for (size_t i = 0; ok && i < frames.size(); ++i) ok = shape_is(frames[i], frame);
  if (ok) return {};
  return Error::value(std::string(name) + " must contain " + std::to_string(processor.num_envs) +
                      " frames with shape " + shape_text(frame));
}

Status validate_reset_mask(const ImageProcessor& processor, Shape reset_mask) {
  return expect_lane_vector(reset_mask, processor.num_envs, "reset_mask");
}

// The batch checks without the leading num_envs extent, since the arrays belong to a single lane.
Status validate_lane_step_shapes(const ImageProcessor& processor, Shape current, Shape stack,
                                 Shape head, Shape output) {
  const PreprocessPlan& plan = processor.plan;
  if (Status s = expect_shape(current, {plan.raw_height, plan.raw_width, 3}, "current"); !s) {
    return s;
  }
  if (Status s = expect_shape(
          stack, {processor.frame_stack, plan.out_height, plan.out_width, plan.out_channels},
          "stack");
      !s) {
    return s;
  }
  // step_lane_detached updates the head in place through head[0], so it needs an array of one
  // element, not a bare scalar shape.
  if (!shape_is(head, {1})) return Error::value("head must have shape (1,)");
  const uint64_t planes = processor.frame_stack * plan.out_channels;
  return expect_shape(output,
                      processor.layout == kLayoutChw
                          ? Extents{planes, plan.out_height, plan.out_width}
                          : Extents{plan.out_height, plan.out_width, planes},
                      "output");
}

// There is no frame to check because repeating reuses one already in the ring. Stack and head
// share one message.
Status validate_lane_repeat_shapes(const ImageProcessor& processor, Shape stack, Shape head,
                                   Shape output) {
  const PreprocessPlan& plan = processor.plan;
  if (!shape_is(stack, {processor.frame_stack, plan.out_height, plan.out_width,
                        plan.out_channels}) ||
      !shape_is(head, {1})) {
    return Error::value("stack or head has an invalid shape");
  }
  const uint64_t planes = processor.frame_stack * plan.out_channels;
  const bool ok = processor.layout == kLayoutChw
                      ? shape_is(output, {planes, plan.out_height, plan.out_width})
                      : shape_is(output, {plan.out_height, plan.out_width, planes});
  if (!ok) return Error::value("output has an invalid shape");
  return {};
}

void run_step_job(const ImageProcessor& processor, ConstBytes current,
                  std::optional<ConstBytes> previous, const BatchBuffers& buffers) {
  const Geometry geometry = lane_geometry(processor);
  const uint64_t source = raw_frame_bytes(processor);
  ETG_ENSURE(source != 0);
  // current limits the lane count too. previous does not, so it must cover the same lanes, as
  // validate_batch_shapes requires.
  const uint64_t lanes =
      std::min(batch_lane_count(buffers, geometry), region_count(current.size(), source));
  // Runs on several workers at once with disjoint ranges. Lane i reads its frame at i * source:
  // with 100800-byte frames, lane 2 starts at byte 201600.
  const auto step_into_lanes = [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      std::optional<ConstBytes> previous_frame;
      if (previous) previous_frame = lane_region(*previous, i, source);
      step_lane(processor, geometry, lane_region(current, i, source), previous_frame,
                lane_region(buffers.stack, i, geometry.lane), buffers.heads[i],
                lane_region(buffers.output, i, geometry.lane));
    }
  };
  run_lanes(processor, lanes, step_into_lanes);
}

void run_step_frames_job(const ImageProcessor& processor, std::span<const ConstBytes> current,
                         std::optional<std::span<const ConstBytes>> previous,
                         const BatchBuffers& buffers) {
  const Geometry geometry = lane_geometry(processor);
  const uint64_t lanes = batch_lane_count(buffers, geometry);
  const auto step_frames_lanes = [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      // The lane count comes from the batch buffers alone, so a list that is too short is caught
      // here instead of quietly leaving lanes unstepped.
      ETG_ENSURE(i < current.size() && (!previous || i < previous->size()));
      std::optional<ConstBytes> previous_frame;
      if (previous) previous_frame = (*previous)[i];
      step_lane(processor, geometry, current[i], previous_frame,
                lane_region(buffers.stack, i, geometry.lane), buffers.heads[i],
                lane_region(buffers.output, i, geometry.lane));
    }
  };
  run_lanes(processor, lanes, step_frames_lanes);
}

void run_reset_job(const ImageProcessor& processor, ConstBytes current, ConstBytes reset_mask,
                   const BatchBuffers& buffers) {
  const Geometry geometry = lane_geometry(processor);
  const uint64_t source = raw_frame_bytes(processor);
  ETG_ENSURE(source != 0);
  // The mask limits the lanes because each of them reads its byte. current is left out, as only
  // lanes being reset read a frame.
  const uint64_t lanes = std::min(batch_lane_count(buffers, geometry),
                                  static_cast<uint64_t>(reset_mask.size()));
  const auto reset_into_lanes = [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      MutBytes ring = lane_region(buffers.stack, i, geometry.lane);
      MutBytes observation = lane_region(buffers.output, i, geometry.lane);
      if (reset_mask[i] != 0) {
        reset_lane(processor, geometry, lane_region(current, i, source), ring, buffers.heads[i],
                   observation);
      } else {
        // A lane that is not reset keeps its ring and head; its observation is rebuilt from the
        // slot the head names.
        compose_stacked_observation(processor.plan, processor.frame_stack, processor.layout, ring,
                                    static_cast<uint64_t>(buffers.heads[i]), observation);
      }
    }
  };
  run_lanes(processor, lanes, reset_into_lanes);
}

void run_reset_frames_job(const ImageProcessor& processor, std::span<const ConstBytes> current,
                          ConstBytes reset_mask, const BatchBuffers& buffers) {
  const Geometry geometry = lane_geometry(processor);
  const uint64_t lanes = std::min(batch_lane_count(buffers, geometry),
                                  static_cast<uint64_t>(reset_mask.size()));
  const auto reset_frames_lanes = [&](uint64_t begin, uint64_t end) {
    for (uint64_t i = begin; i < end; ++i) {
      MutBytes ring = lane_region(buffers.stack, i, geometry.lane);
      MutBytes observation = lane_region(buffers.output, i, geometry.lane);
      if (reset_mask[i] != 0) {
        // Checked inside this branch because the other one never touches the frame list.
        ETG_ENSURE(i < current.size());
        reset_lane(processor, geometry, current[i], ring, buffers.heads[i], observation);
      } else {
        compose_stacked_observation(processor.plan, processor.frame_stack, processor.layout, ring,
                                    static_cast<uint64_t>(buffers.heads[i]), observation);
      }
    }
  };
  run_lanes(processor, lanes, reset_frames_lanes);
}

// Uses the same step as the batch jobs but without the pool, and with no previous frame to pass
// on.
void step_lane_detached(const ImageProcessor& processor, ConstBytes current, MutBytes stack,
                        std::span<int64_t> head, MutBytes output) {
  ETG_ENSURE(head.size() == 1);
  step_lane(processor, lane_geometry(processor), current, std::nullopt, stack, head[0], output);
}

Status repeat_last_lane_detached(const ImageProcessor& processor, MutBytes stack,
                                 std::span<int64_t> head, MutBytes output) {
  const Geometry geometry = lane_geometry(processor);
  // The exact ring size keeps both slot offsets of the copy below inside the stack.
  ETG_ENSURE(head.size() == 1 && stack.size() == geometry.lane);
  // The cast turns a negative head into a huge value, -1 into 2^64 - 1, so the single comparison
  // below rejects both ends of the range.
  const uint64_t last = static_cast<uint64_t>(head[0]);
  if (last >= processor.frame_stack) return Error::value("head must be in [0, frame_stack)");
  const uint64_t next = (last + 1) % processor.frame_stack;
  // With frame_stack 1 the next slot is the last one, and memcpy must not be given overlapping
  // regions. Otherwise, with frame_stack 4 and head 3, slot 3 is copied to slot 0.
  if (next != last) {
    std::memcpy(stack.data() + next * geometry.frame, stack.data() + last * geometry.frame,
                geometry.frame);
  }
  // The head advances even though the picture repeats, so the oldest frame drops out just as in a
  // normal step.
  head[0] = static_cast<int64_t>(next);
  compose_stacked_observation(processor.plan, processor.frame_stack, processor.layout, stack, next,
                              output);
  return {};
}

}  // namespace etg
