// RGB resampling: one raw RGB frame (optionally max-pooled with a previous
// frame) to one output frame of 1 (gray) or 3 channels.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "preprocess/plan.h"

namespace etg {

using ConstBytes = std::span<const uint8_t>;
using MutBytes = std::span<uint8_t>;

// A sampled pixel: R | G << 8 | B << 16.
inline constexpr uint32_t pack_rgb(uint32_t r, uint32_t g, uint32_t b) {
  return r | (g << 8) | (b << 16);
}

inline constexpr uint8_t gray_of(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
}

inline constexpr uint8_t gray_of_packed(uint32_t rgb) {
  return gray_of(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
}

// Nearest integer with halves away from zero, clamped to 0..255.
uint8_t round_to_byte(double value);

// Fills the whole output frame. frame (and previous, when given) hold
// raw_height * raw_width * 3 bytes; output holds out_height * out_width *
// out_channels bytes. Sizes are checked once per call (internal fault).
void preprocess_rgb_frame(const PreprocessPlan& plan, ConstBytes frame,
                          std::optional<ConstBytes> previous, MutBytes output);

// Frames [begin, end) of a batch, in increasing order, each exactly as
// preprocess_rgb_frame makes it: frame i is bytes [i * frame_bytes, (i + 1) *
// frame_bytes) of current (and previous), its output bytes [i * output_bytes,
// (i + 1) * output_bytes) of output. A kernel may ask for the next frame's
// bytes while it works on one.
void preprocess_rgb_frames(const PreprocessPlan& plan, ConstBytes current,
                           std::optional<ConstBytes> previous, MutBytes output,
                           uint64_t frame_bytes, uint64_t output_bytes, uint64_t begin,
                           uint64_t end);

// Single-pixel forms. Source coordinates (y, x) for sample_rgb_pixel, output
// coordinates (row, col) for the others. They check their own accesses.
uint32_t sample_rgb_pixel(const PreprocessPlan& plan, ConstBytes frame,
                          std::optional<ConstBytes> previous, uint64_t y, uint64_t x);
uint32_t sample_bilinear(const PreprocessPlan& plan, ConstBytes frame,
                         std::optional<ConstBytes> previous, uint64_t row, uint64_t col);
uint32_t sample_area_exact(const PreprocessPlan& plan, ConstBytes frame,
                           std::optional<ConstBytes> previous, uint64_t row, uint64_t col);
uint32_t sample_area_reference(const PreprocessPlan& plan, ConstBytes frame,
                               std::optional<ConstBytes> previous, uint64_t row, uint64_t col);

namespace detail {

// Test hook: the area algorithm has interchangeable kernels (integer taps,
// the same with SIMD lanes, and a separable form for bounded widths, portable,
// with AVX2 or with AVX-512) that must give identical bytes. Forcing one that does not fit
// a plan or the processor falls back to the automatic choice. Returns the
// previous setting; not for production use.
enum class AreaKernel {
  automatic,
  taps_scalar,
  taps_sse41,
  separable_portable,
  separable_avx2,
  separable_avx512
};
AreaKernel force_area_kernel(AreaKernel kernel);

// Test hook: true selects the portable nearest and bilinear loops over the
// SIMD ones (they give identical bytes). Returns the previous setting.
bool force_portable_loops(bool portable);

// Test hook: true keeps the nearest and bilinear loops at AVX2 where the
// processor has AVX-512 (identical bytes). Returns the previous setting.
bool force_avx2_loops(bool avx2);

}  // namespace detail

}  // namespace etg
