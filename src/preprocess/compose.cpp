#include "preprocess/compose.h"

#include <cstring>

#include "common/fault.h"

namespace etg {

void compose_stacked_observation(const PreprocessPlan& plan, uint64_t frame_stack, uint8_t layout,
                                 std::span<const uint8_t> stack, uint64_t head,
                                 std::span<uint8_t> output) {
  const uint64_t pixels = plan.out_height * plan.out_width;
  const uint64_t channels = plan.out_channels;
  const uint64_t frame_bytes = pixels * channels;
  ETG_ENSURE(frame_stack != 0);
  // Every slot is read, so the whole ring and the whole observation must exist.
  ETG_ENSURE(stack.size() >= frame_stack * frame_bytes);
  ETG_ENSURE(output.size() >= frame_stack * frame_bytes);
  const uint8_t* ring = stack.data();
  uint8_t* out = output.data();
  const uint64_t first = head + 1;  // wraps at 2^64 by design: head -1 starts at slot 0

  if (layout == kLayoutChw) {
    for (uint64_t k = 0; k < frame_stack; ++k) {
      const uint8_t* frame = ring + ((first + k) % frame_stack) * frame_bytes;
      if (channels == 1) {
        std::memcpy(out + k * pixels, frame, pixels);
        continue;
      }
      for (uint64_t c = 0; c < channels; ++c) {
        uint8_t* plane = out + (k * channels + c) * pixels;
        for (uint64_t p = 0; p < pixels; ++p) plane[p] = frame[p * channels + c];
      }
    }
    return;
  }

  const uint64_t pixel_stride = frame_stack * channels;
  for (uint64_t k = 0; k < frame_stack; ++k) {
    const uint8_t* frame = ring + ((first + k) % frame_stack) * frame_bytes;
    uint8_t* dst = out + k * channels;
    if (channels == 1) {
      for (uint64_t p = 0; p < pixels; ++p) dst[p * pixel_stride] = frame[p];
    } else if (channels == 3) {
      for (uint64_t p = 0; p < pixels; ++p) {
        dst[p * pixel_stride] = frame[p * 3];
        dst[p * pixel_stride + 1] = frame[p * 3 + 1];
        dst[p * pixel_stride + 2] = frame[p * 3 + 2];
      }
    } else {
      for (uint64_t p = 0; p < pixels; ++p) {
        std::memcpy(dst + p * pixel_stride, frame + p * channels, channels);
      }
    }
  }
}

}  // namespace etg
