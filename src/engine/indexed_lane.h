// The single-lane palette-indexed methods on plain buffers: step_indexed_lane_into
// and reset_indexed_lane_into feed one lane's ring with a 240x320 frame of
// colour indices and its 256-entry palette, reduced to 84x84 gray without any
// cache, on the calling thread.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "engine/image_processor.h"
#include "engine/rgb_batch.h"

namespace etg {

// The configuration first (area, one channel, 240x320 to 84x84), then
// current, palette, stack with head, and output; the first failure gives its
// ValueError.
Status validate_indexed_lane_shapes(const ImageProcessor& processor, Shape current, Shape palette,
                                    Shape stack, Shape head, Shape output);

// The flat views of the five arrays of one call, shapes already checked.
struct IndexedLaneBuffers {
  ConstBytes current;  // 76800 index bytes
  ConstBytes palette;  // 768 bytes, R G B per entry
  MutBytes stack;      // frame_stack slots of frame_bytes
  std::span<int64_t> head;
  MutBytes output;
};

// Reduces the frame into slot (head + 1) mod frame_stack (the head read
// unsigned, the increment wrapping at 2^64), sets the head to that slot and
// composes the observation.
void step_indexed_lane_detached(const ImageProcessor& processor, const IndexedLaneBuffers& buffers,
                                uint64_t frame_bytes);

// Reduces the frame into slot 0, copies it into every other slot, sets the
// head to 0 and composes the observation. The old head is not read.
void reset_indexed_lane_detached(const ImageProcessor& processor,
                                 const IndexedLaneBuffers& buffers, uint64_t frame_bytes);

}  // namespace etg
