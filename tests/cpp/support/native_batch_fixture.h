// A palette-indexed processor with the caller arrays of its native batches,
// and plain references for the ring and the observation.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <vector>

#include "engine/image_processor.h"
#include "engine/native_reset_batch.h"
#include "engine/native_step_batch.h"
#include "preprocess/compose.h"
#include "preprocess/indexed.h"
#include "support/native_test_engine.h"

namespace etg::test {

using Bytes = std::vector<uint8_t>;

// Sets up what a native step or reset batch test hands over: an area processor with one output
// channel, the caller's flat arrays, and plain reference computations to compare against.
// NativeBatchSetup builds the processor, engine and arrays from the same lane count, so their
// sizes agree, then draws frames and array contents from one seeded generator. A test takes its
// buffers from NativeArrays, runs a batch and reads back per-lane copies, while
// reference_observation rebuilds the expected stack from a ring and its head.
inline std::unique_ptr<ImageProcessor> native_processor(uint64_t lanes, uint64_t frame_stack,
                                                        const char* layout = "hwc",
                                                        uint64_t threads = 4,
                                                        std::vector<uint64_t> crop = {0, 0, 0, 0},
                                                        bool mask_crop = false) {
  ImageProcessorArgs args;
  args.num_envs = lanes;
  args.raw_height = kSpecialRawHeight;
  args.raw_width = kSpecialRawWidth;
  args.out_height = kSpecialOutSize;
  args.out_width = kSpecialOutSize;
  args.out_channels = 1;
  args.crop = std::move(crop);
  args.mask_crop = mask_crop;
  args.crop_fill = 9;
  args.algorithm = "area";
  args.frame_stack = frame_stack;
  args.layout = layout;
  args.num_threads = threads;
  Result<std::unique_ptr<ImageProcessor>> built = build_image_processor(std::move(args));
  EXPECT_TRUE(built.ok());
  return built.take();
}

// The caller's arrays of both batch calls, flat.
struct NativeArrays {
  NativeArrays(uint64_t lanes, uint64_t frame_stack)
      : lane_bytes(frame_stack * kIndexedOutputBytes),
        stack(lanes * lane_bytes),
        heads(lanes, 0),
        output(lanes * lane_bytes),
        terminal_indexed(lanes * kNativeFrameBytes),
        terminal_palettes(lanes * kNativePaletteBytes),
        seeds(lanes),
        mask(lanes, 0) {
    // Lanes get 1000, 1007, 1014 and so on, all different, so a seed that reaches the wrong lane
    // can be told apart.
    for (uint64_t i = 0; i < lanes; ++i) seeds[i] = static_cast<uint32_t>(1000 + 7 * i);
  }

  NativeStepBuffers step_buffers(bool with_seeds = true) {
    NativeStepBuffers buffers{stack, heads, output, terminal_indexed, terminal_palettes,
                              std::nullopt};
    // The span points into the seeds vector, which must not be resized or destroyed while the
    // buffers are in use. Without seeds the optional stays empty, which is not the same as an
    // empty span.
    if (with_seeds) buffers.reset_seeds = std::span<const uint32_t>(seeds);
    return buffers;
  }
  NativeResetBuffers reset_buffers(bool with_seeds = true) {
    NativeResetBuffers buffers{mask, stack, heads, output, std::nullopt};
    if (with_seeds) buffers.seeds = std::span<const uint32_t>(seeds);
    return buffers;
  }

  // Here k is the position in the ring, not the age of the frame. With a stack of 4, lane 2 and k
  // 3 start at frame 2 * 4 + 3 = 11. Nothing checks the range: k equal to the stack size reads the
  // next lane's ring.
  Bytes slot(uint64_t lane, uint64_t k) const {
    const auto begin = stack.begin() + static_cast<ptrdiff_t>(lane * lane_bytes + k * kIndexedOutputBytes);
    return Bytes(begin, begin + kIndexedOutputBytes);
  }
  // Returns a copy, so a ring saved before a batch can be compared with the one after it.
  Bytes ring(uint64_t lane) const {
    const auto begin = stack.begin() + static_cast<ptrdiff_t>(lane * lane_bytes);
    return Bytes(begin, begin + static_cast<ptrdiff_t>(lane_bytes));
  }
  Bytes observation(uint64_t lane) const {
    const auto begin = output.begin() + static_cast<ptrdiff_t>(lane * lane_bytes);
    return Bytes(begin, begin + static_cast<ptrdiff_t>(lane_bytes));
  }
  Bytes terminal_frame(uint64_t lane) const {
    const auto begin = terminal_indexed.begin() + static_cast<ptrdiff_t>(lane * kNativeFrameBytes);
    return Bytes(begin, begin + kNativeFrameBytes);
  }
  Bytes terminal_palette(uint64_t lane) const {
    const auto begin =
        terminal_palettes.begin() + static_cast<ptrdiff_t>(lane * kNativePaletteBytes);
    return Bytes(begin, begin + kNativePaletteBytes);
  }
  // Leaves heads, seeds and mask as they are; the mask stays all zero until a test sets it.
  void fill_random(std::mt19937_64& rng) {
    for (uint8_t& b : stack) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : output) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : terminal_indexed) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : terminal_palettes) b = static_cast<uint8_t>(rng());
  }

  // Must stay declared before stack and output: members are initialised in declaration order, and
  // both sizes are computed from it.
  uint64_t lane_bytes;
  Bytes stack;
  // Each head is the ring slot of that lane's newest frame, as reference_observation reads it.
  std::vector<int64_t> heads;
  Bytes output;
  Bytes terminal_indexed;
  Bytes terminal_palettes;
  std::vector<uint32_t> seeds;
  Bytes mask;
};

inline Bytes uncached_gray(const PreprocessPlan& plan, const Bytes& frame, const Bytes& palette) {
  Bytes out(kIndexedOutputBytes);
  preprocess_indexed_frame(plan, frame, palette, out);
  return out;
}

// Frame k of the observation (oldest first) is slot (head + 1 + k) mod fs.
inline Bytes reference_observation(const Bytes& ring, uint64_t frame_stack, uint64_t head,
                                   uint8_t layout) {
  Bytes out(ring.size());
  for (uint64_t k = 0; k < frame_stack; ++k) {
    // With a stack of 4 and head 1 the slots come out as 2, 3, 0, 1, so the newest frame, at the
    // head, is last.
    const uint64_t slot = (head + 1 + k) % frame_stack;
    for (uint64_t p = 0; p < kIndexedOutputBytes; ++p) {
      const uint8_t value = ring[slot * kIndexedOutputBytes + p];
      if (layout == kLayoutChw) {
        out[k * kIndexedOutputBytes + p] = value;
      } else {
        // Any other layout interleaves the frames pixel by pixel: with a stack of 4, pixel 5 of
        // frame 2 lands at 5 * 4 + 2 = 22.
        out[p * frame_stack + k] = value;
      }
    }
  }
  return out;
}

inline void random_lane_frames(TestEngine& engine, std::mt19937_64& rng) {
  for (ScriptedLane& lane : engine.lanes) {
    for (uint8_t& b : lane.frame) b = static_cast<uint8_t>(rng());
    for (uint8_t& b : lane.palette) b = static_cast<uint8_t>(rng());
  }
}

// A processor, a scripted engine with random lane frames, and random caller
// arrays whose heads cycle through the ring; the seed keeps suites apart.
struct NativeBatchSetup {
  NativeBatchSetup(uint64_t lanes, uint64_t frame_stack, const char* layout, uint64_t threads,
                   uint64_t seed)
      : processor(native_processor(lanes, frame_stack, layout, threads)),
        engine(lanes),
        arrays(lanes, frame_stack) {
    std::mt19937_64 rng(seed);
    // Both fills advance the same generator, so swapping them changes the data a given seed
    // produces.
    random_lane_frames(engine, rng);
    arrays.fill_random(rng);
    // Five lanes with a stack of 4 get heads 0, 1, 2, 3, 0, so wrapped and unwrapped rings are
    // both present. The stack size must not be zero.
    for (uint64_t i = 0; i < lanes; ++i) arrays.heads[i] = static_cast<int64_t>(i % frame_stack);
  }

  std::unique_ptr<ImageProcessor> processor;
  TestEngine engine;
  NativeArrays arrays;
};

}  // namespace etg::test
