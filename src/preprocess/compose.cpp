#include "preprocess/compose.h"

#include <cstring>

#include <emmintrin.h>

#include "common/fault.h"

namespace etg {

namespace {

// Deeper rings are composed frame by frame.
constexpr uint64_t kPixelMajorMaxStack = 16;

// hwc with four gray frames, the common case: sixteen pixels of each frame
// interleaved into 64 output bytes by byte and word unpacks.
void interleave_four_gray(const uint8_t* const* frames, uint64_t pixels, uint8_t* out) {
  uint64_t p = 0;
  for (; p + 16 <= pixels; p += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames[0] + p));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames[1] + p));
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames[2] + p));
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(frames[3] + p));
    const __m128i ab_lo = _mm_unpacklo_epi8(a, b);
    const __m128i ab_hi = _mm_unpackhi_epi8(a, b);
    const __m128i cd_lo = _mm_unpacklo_epi8(c, d);
    const __m128i cd_hi = _mm_unpackhi_epi8(c, d);
    __m128i* dst = reinterpret_cast<__m128i*>(out + p * 4);
    _mm_storeu_si128(dst, _mm_unpacklo_epi16(ab_lo, cd_lo));
    _mm_storeu_si128(dst + 1, _mm_unpackhi_epi16(ab_lo, cd_lo));
    _mm_storeu_si128(dst + 2, _mm_unpacklo_epi16(ab_hi, cd_hi));
    _mm_storeu_si128(dst + 3, _mm_unpackhi_epi16(ab_hi, cd_hi));
  }
  for (; p < pixels; ++p) {
    for (uint64_t k = 0; k < 4; ++k) out[p * 4 + k] = frames[k][p];
  }
}

// hwc: output pixel p holds frame 0's channels, then frame 1's, and so on.
template <uint64_t kChannels>
void interleave_frames(const uint8_t* const* frames, uint64_t frame_stack, uint64_t pixels,
                       uint8_t* out) {
  for (uint64_t p = 0; p < pixels; ++p) {
    for (uint64_t k = 0; k < frame_stack; ++k) {
      for (uint64_t c = 0; c < kChannels; ++c) *out++ = frames[k][p * kChannels + c];
    }
  }
}

}  // namespace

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
  if (frame_stack <= kPixelMajorMaxStack) {
    // Pixel by pixel, every frame's channels side by side: sequential writes.
    const uint8_t* frames[kPixelMajorMaxStack];
    for (uint64_t k = 0; k < frame_stack; ++k) {
      frames[k] = ring + ((first + k) % frame_stack) * frame_bytes;
    }
    if (channels == 1 && frame_stack == 4) {
      interleave_four_gray(frames, pixels, out);
    } else if (channels == 1) {
      interleave_frames<1>(frames, frame_stack, pixels, out);
    } else if (channels == 3) {
      interleave_frames<3>(frames, frame_stack, pixels, out);
    } else {
      for (uint64_t p = 0; p < pixels; ++p) {
        for (uint64_t k = 0; k < frame_stack; ++k) {
          std::memcpy(out + p * pixel_stride + k * channels, frames[k] + p * channels, channels);
        }
      }
    }
    return;
  }
  for (uint64_t k = 0; k < frame_stack; ++k) {
    const uint8_t* frame = ring + ((first + k) % frame_stack) * frame_bytes;
    uint8_t* dst = out + k * channels;
    for (uint64_t p = 0; p < pixels; ++p) {
      std::memcpy(dst + p * pixel_stride, frame + p * channels, channels);
    }
  }
}

}  // namespace etg
