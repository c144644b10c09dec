/*
 * Maintains one lane's ring of reduced gray frames and rebuilds the observation from it, on the
 * calling thread. Validation comes first and answers bad shapes with a Status. Step and reset then
 * check the flat buffer lengths again, as internal faults, before they touch memory. Both write
 * the ring, then the head, and compose last, because composing reads the ring from that head.
 */
#include "engine/indexed_lane.h"

#include <cstring>
#include <initializer_list>

#include "common/fault.h"
#include "preprocess/compose.h"
#include "preprocess/indexed.h"

namespace etg {

namespace {

// The rank is compared first, so the pointer never runs past the shape's end. Negative extents are
// refused before the cast, which would otherwise turn -1 into 2^64 - 1.
bool extents_are(Shape shape, std::initializer_list<uint64_t> expected) {
  if (shape.size() != expected.size()) return false;
  const int64_t* extent = shape.data();
  for (const uint64_t want : expected) {
    if (*extent < 0 || static_cast<uint64_t>(*extent) != want) return false;
    ++extent;
  }
  return true;
}

bool indexed_configuration(const PreprocessPlan& plan) {
  return plan.algorithm == kArea && plan.out_channels == 1 && plan.raw_width == kSpecialRawWidth &&
         plan.raw_height == kSpecialRawHeight && plan.out_width == kSpecialOutSize &&
         plan.out_height == kSpecialOutSize;
}

// The lengths the shape checks fixed; anything else is a broken caller.
void ensure_lane_buffers(const ImageProcessor& processor, const IndexedLaneBuffers& buffers,
                         uint64_t frame_bytes) {
  ETG_ENSURE(indexed_configuration(processor.plan));
  ETG_ENSURE(frame_bytes == kIndexedOutputBytes);
  // Zero slots would make the modulo in the step a division by zero.
  ETG_ENSURE(processor.frame_stack != 0);
  ETG_ENSURE(buffers.current.size() == kIndexedFrameBytes);
  ETG_ENSURE(buffers.palette.size() == kPaletteBytes);
  // Dividing avoids the overflow that frame_stack * frame_bytes could have, and frame_bytes is
  // known to be non-zero by now. With 4 slots of 7056 bytes, 28224 passes; 28225 also divides to 4
  // but fails on the remainder.
  ETG_ENSURE(buffers.stack.size() / frame_bytes == processor.frame_stack &&
             buffers.stack.size() % frame_bytes == 0);
  // One byte per pixel and frame in either layout, so the observation is as long as the ring.
  ETG_ENSURE(buffers.output.size() == buffers.stack.size());
  ETG_ENSURE(buffers.head.size() == 1);
}

void compose_lane(const ImageProcessor& processor, const IndexedLaneBuffers& buffers,
                  uint64_t head) {
  compose_stacked_observation(processor.plan, processor.frame_stack, processor.layout,
                              buffers.stack, head, buffers.output);
}

}  // namespace

Status validate_indexed_lane_shapes(const ImageProcessor& processor, Shape current, Shape palette,
                                    Shape stack, Shape head, Shape output) {
  if (!indexed_configuration(processor.plan)) {
    return Error::value(
        "indexed preprocessing requires 320x240 to 84x84 area-resize grayscale with crop "
        "removal or masking");
  }
  if (!extents_are(current, {kSpecialRawHeight, kSpecialRawWidth})) {
    return Error::value("current has an invalid indexed shape");
  }
  if (!extents_are(palette, {256, 3})) return Error::value("palette must have shape (256, 3)");
  const uint64_t fs = processor.frame_stack;
  if (!extents_are(stack, {fs, kSpecialOutSize, kSpecialOutSize, 1}) || !extents_are(head, {1})) {
    return Error::value("stack or head has an invalid shape");
  }
  const bool output_ok = processor.layout == kLayoutChw
                             ? extents_are(output, {fs, kSpecialOutSize, kSpecialOutSize})
                             : extents_are(output, {kSpecialOutSize, kSpecialOutSize, fs});
  if (!output_ok) return Error::value("output has an invalid shape");
  return {};
}

void step_indexed_lane_detached(const ImageProcessor& processor, const IndexedLaneBuffers& buffers,
                                uint64_t frame_bytes) {
  ensure_lane_buffers(processor, buffers, frame_bytes);
  // Unsigned, wrapping at 2^64: head -1 steps into slot 0.
  const uint64_t next = (static_cast<uint64_t>(buffers.head[0]) + 1) % processor.frame_stack;
  preprocess_indexed_frame(processor.plan, buffers.current, buffers.palette,
                           buffers.stack.subspan(next * frame_bytes, frame_bytes));
  buffers.head[0] = static_cast<int64_t>(next);
  compose_lane(processor, buffers, next);
}

void reset_indexed_lane_detached(const ImageProcessor& processor,
                                 const IndexedLaneBuffers& buffers, uint64_t frame_bytes) {
  ensure_lane_buffers(processor, buffers, frame_bytes);
  // The frame is reduced once and then copied, so all slots hold identical bytes. With a single
  // slot the loop does not run.
  preprocess_indexed_frame(processor.plan, buffers.current, buffers.palette,
                           buffers.stack.first(frame_bytes));
  for (uint64_t slot = 1; slot < processor.frame_stack; ++slot) {
    std::memcpy(buffers.stack.data() + slot * frame_bytes, buffers.stack.data(), frame_bytes);
  }
  // The next step will therefore write slot 1, or slot 0 again when there is only one.
  buffers.head[0] = 0;
  compose_lane(processor, buffers, 0);
}

}  // namespace etg
