// A slow, plain evaluation of the RGB preprocessing of one output pixel,
// computed from the geometry alone (no plan tables), to compare the kernels
// against. Every double expression keeps the kernels' order of operations.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "preprocess/plan.h"

namespace etg::test {

using Rgb = std::array<uint8_t, 3>;
using Frame = std::span<const uint8_t>;

// Crop margins count raw pixels. With mask_crop the source keeps the raw size and the margins show
// crop_fill; without it the source shrinks by them, and crop_fill has no effect.
struct Geometry {
  uint64_t raw_height = 1, raw_width = 1;
  uint64_t out_height = 1, out_width = 1;
  uint64_t channels = 3;
  Crop crop;
  bool mask_crop = false;
  uint8_t crop_fill = 0;
  uint8_t algorithm = kNearest;

  // The arithmetic is unsigned, so a cropping geometry needs top + bottom below raw_height. A
  // height of 210 with top 10 and bottom 20 leaves 180 source rows.
  uint64_t source_height() const {
    return mask_crop ? raw_height : raw_height - crop.top - crop.bottom;
  }
  uint64_t source_width() const {
    return mask_crop ? raw_width : raw_width - crop.left - crop.right;
  }
  // Input pixels take three bytes even when channels is 1, because gray is made from the finished
  // output pixel.
  size_t frame_bytes() const { return raw_height * raw_width * 3; }
  size_t output_bytes() const { return out_height * out_width * channels; }

  std::string describe() const {
    // The table is indexed by algorithm, so its order must follow the numeric values of the
    // algorithm constants.
    static constexpr const char* kNames[] = {"nearest", "bilinear", "area"};
    return "raw " + std::to_string(raw_height) + "x" + std::to_string(raw_width) + " -> " +
           std::to_string(out_height) + "x" + std::to_string(out_width) + "x" +
           std::to_string(channels) + " " + kNames[algorithm] + (mask_crop ? " mask" : " crop") +
           " (" + std::to_string(crop.top) + "," + std::to_string(crop.bottom) + "," +
           std::to_string(crop.left) + "," + std::to_string(crop.right) + ") fill " +
           std::to_string(crop_fill);
  }
};

inline PreprocessPlan plan_for(const Geometry& g) {
  return build_preprocess_plan(g.raw_height, g.raw_width, g.out_height, g.out_width, g.channels,
                               g.crop, g.mask_crop, g.crop_fill, g.algorithm);
}

// The weights add up to 256, so the shift by 8 divides by their sum and the 128 rounds half up.
// Pure red 255 gives (19635 + 128) >> 8 = 77, and white gives 65408 >> 8 = 255.
inline uint8_t ref_gray(const Rgb& p) {
  return static_cast<uint8_t>((77u * p[0] + 150u * p[1] + 29u * p[2] + 128u) >> 8);
}

// The clamp comes before the cast because converting a double outside the range of uint8_t is
// undefined. 2.5 becomes 3.
inline uint8_t ref_round(double v) {
  double r = std::round(v);  // halves away from zero
  if (r < 0) r = 0;
  if (r > 255) r = 255;
  return static_cast<uint8_t>(r);
}

// Source pixel (y, x): masking or crop offset, then the previous-frame maximum.
inline Rgb ref_source_pixel(const Geometry& g, Frame frame, std::optional<Frame> previous,
                            uint64_t y, uint64_t x) {
  uint64_t ry = y, rx = x;
  if (g.mask_crop) {
    // In mask mode (y, x) are already raw coordinates. With raw height 10, top 2 and bottom 3,
    // rows 2 to 6 stay visible.
    if (y < g.crop.top || y >= g.raw_height - g.crop.bottom || x < g.crop.left ||
        x >= g.raw_width - g.crop.right) {
      // Returning here skips the previous frame, so the maximum cannot change a masked pixel.
      return {g.crop_fill, g.crop_fill, g.crop_fill};
    }
  } else {
    ry = y + g.crop.top;
    rx = x + g.crop.left;
  }
  // Frames are row-major with three interleaved bytes per pixel and no padding between rows.
  const size_t at = (ry * g.raw_width + rx) * 3;
  Rgb p{frame[at], frame[at + 1], frame[at + 2]};
  if (previous) {
    // The maximum is taken per channel, so the result can mix both frames: (10, 200, 30) and (50,
    // 100, 40) give (50, 200, 40).
    for (int c = 0; c < 3; ++c) p[c] = std::max(p[c], (*previous)[at + c]);
  }
  return p;
}

// Overlaps of output index i with every source pixel, in 1/O source pixels,
// found by testing each source pixel against the output pixel's extent.
inline std::vector<std::pair<uint64_t, uint64_t>> ref_axis_overlaps(uint64_t source_size,
                                                                    uint64_t out_size, uint64_t i) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  // Scaling both grids by the other's size keeps the overlaps in integers. For source 5, output 2
  // and i = 0 the extent is [0, 5), and source pixels 0, 1 and 2 overlap it by 2, 2 and 1. The
  // overlaps of one output index add up to source_size.
  const uint64_t a = i * source_size, b = (i + 1) * source_size;
  for (uint64_t k = 0; k < source_size; ++k) {
    const uint64_t lo = std::max(out_size * k, a), hi = std::min(out_size * (k + 1), b);
    // Pixels that merely touch the extent are dropped, and the test keeps the unsigned difference
    // from wrapping.
    if (hi > lo) pairs.emplace_back(k, hi - lo);
  }
  return pairs;
}

struct BilinearAxis {
  uint64_t lo, hi;
  double frac;
};

// Maps the centre of output pixel j into source coordinates. Source 4, output 2 and j = 1 give u =
// 2.5, so lo is 2, hi is 3 and frac is 0.5.
inline BilinearAxis ref_bilinear_axis(uint64_t source_size, uint64_t out_size, uint64_t j) {
  double u = ((static_cast<double>(j) + 0.5) * static_cast<double>(source_size)) /
                 static_cast<double>(out_size) +
             (-0.5);
  // When enlarging, the outer centres fall outside the source. Source 2 to output 4 gives u =
  // -0.25 for j = 0 and 1.25 for j = 3, clamped to 0 and 1.
  if (0 > u) u = 0;
  if (static_cast<double>(source_size - 1) < u) u = static_cast<double>(source_size - 1);
  const uint64_t lo = static_cast<uint64_t>(std::floor(u));
  // At the last source pixel hi equals lo, so the neighbour read stays inside the frame.
  const uint64_t hi = std::min(lo + 1, source_size - 1);
  return {lo, hi, u - static_cast<double>(lo)};
}

inline Rgb ref_nearest(const Geometry& g, Frame frame, std::optional<Frame> previous, uint64_t row,
                       uint64_t col) {
  // Multiplying before dividing keeps the fraction until the floor: source 5 to output 2 picks
  // rows 0 and 2.
  return ref_source_pixel(g, frame, previous, row * g.source_height() / g.out_height,
                          col * g.source_width() / g.out_width);
}

inline Rgb ref_bilinear(const Geometry& g, Frame frame, std::optional<Frame> previous, uint64_t row,
                        uint64_t col) {
  const BilinearAxis ty = ref_bilinear_axis(g.source_height(), g.out_height, row);
  const BilinearAxis tx = ref_bilinear_axis(g.source_width(), g.out_width, col);
  const Rgb o = ref_source_pixel(g, frame, previous, ty.lo, tx.lo);
  const Rgb r = ref_source_pixel(g, frame, previous, ty.lo, tx.hi);
  const Rgb t = ref_source_pixel(g, frame, previous, ty.hi, tx.lo);
  const Rgb u = ref_source_pixel(g, frame, previous, ty.hi, tx.hi);
  const double wx = tx.frac, wy = ty.frac;
  Rgb out{};
  for (int c = 0; c < 3; ++c) {
    // Mixes horizontally within both rows, then vertically. Values 10, 20, 30 and 40 with wx 0.25
    // and wy 0.5 give 12.5 and 32.5, then 22.5, which rounds to 23.
    const double v =
        (static_cast<double>(o[c]) * (1 - wx) + static_cast<double>(r[c]) * wx) * (1 - wy) +
        (static_cast<double>(t[c]) * (1 - wx) + static_cast<double>(u[c]) * wx) * wy;
    out[c] = ref_round(v);
  }
  return out;
}

// The floating-point area average that decides exact ties.
inline Rgb ref_area_double(const Geometry& g, Frame frame, std::optional<Frame> previous,
                           uint64_t row, uint64_t col) {
  const uint64_t sh = g.source_height(), sw = g.source_width();
  const double y0 =
      (static_cast<double>(row) * static_cast<double>(sh)) / static_cast<double>(g.out_height);
  const double y1 =
      (static_cast<double>(row + 1) * static_cast<double>(sh)) / static_cast<double>(g.out_height);
  const double x0 =
      (static_cast<double>(col) * static_cast<double>(sw)) / static_cast<double>(g.out_width);
  const double x1 =
      (static_cast<double>(col + 1) * static_cast<double>(sw)) / static_cast<double>(g.out_width);
  // The cap keeps the loop inside the source whatever the division rounds to.
  const uint64_t iy_end = std::min(static_cast<uint64_t>(std::ceil(y1)), sh);
  const uint64_t ix_end = std::min(static_cast<uint64_t>(std::ceil(x1)), sw);
  double acc[3] = {0, 0, 0};
  double total = 0;
  for (uint64_t iy = static_cast<uint64_t>(std::floor(y0)); iy < iy_end; ++iy) {
    double wy = std::min(y1, static_cast<double>(iy + 1)) - std::max(y0, static_cast<double>(iy));
    // A sliver that rounding made empty or negative gets no weight instead of subtracting from the
    // sums.
    if (!(wy > 0)) wy = 0;
    for (uint64_t ix = static_cast<uint64_t>(std::floor(x0)); ix < ix_end; ++ix) {
      const Rgb p = ref_source_pixel(g, frame, previous, iy, ix);
      double wx = std::min(x1, static_cast<double>(ix + 1)) - std::max(x0, static_cast<double>(ix));
      if (!(wx > 0)) wx = 0;
      const double w = wx * wy;
      acc[0] += static_cast<double>(p[0]) * w;
      acc[1] += static_cast<double>(p[1]) * w;
      acc[2] += static_cast<double>(p[2]) * w;
      total += w;
    }
  }
  return {ref_round(acc[0] / total), ref_round(acc[1] / total), ref_round(acc[2] / total)};
}

// The exact area average rounded half up; at an exact tie in any channel the
// whole pixel is the double average. *tie tells which one decided.
inline Rgb ref_area(const Geometry& g, Frame frame, std::optional<Frame> previous, uint64_t row,
                    uint64_t col, bool* tie = nullptr) {
  const uint64_t sh = g.source_height(), sw = g.source_width();
  // Row weights add up to sh and column weights to sw, so the total weight is sh * sw for any
  // output size.
  const uint64_t divisor = sh * sw;
  uint64_t sums[3] = {0, 0, 0};
  for (const auto& [ky, wy] : ref_axis_overlaps(sh, g.out_height, row)) {
    for (const auto& [kx, wx] : ref_axis_overlaps(sw, g.out_width, col)) {
      const Rgb p = ref_source_pixel(g, frame, previous, ky, kx);
      for (int c = 0; c < 3; ++c) sums[c] += p[c] * wy * wx;
    }
  }
  bool is_tie = false;
  // A tie is a remainder of exactly half the divisor. Shrinking 2x2 to 1x1 with values 1, 1, 2, 2
  // gives sum 6 and remainder 2 of 4.
  for (uint64_t s : sums) is_tie |= 2 * (s % divisor) == divisor;
  if (tie) *tie = is_tie;
  if (is_tie) return ref_area_double(g, frame, previous, row, col);
  Rgb out{};
  for (int c = 0; c < 3; ++c) out[c] = static_cast<uint8_t>((sums[c] + divisor / 2) / divisor);
  return out;
}

inline Rgb ref_output_pixel(const Geometry& g, Frame frame, std::optional<Frame> previous,
                            uint64_t row, uint64_t col, bool* tie = nullptr) {
  // Only the area path writes the flag itself, so it is cleared for the other two.
  if (tie) *tie = false;
  switch (g.algorithm) {
    case kNearest:
      return ref_nearest(g, frame, previous, row, col);
    case kBilinear:
      return ref_bilinear(g, frame, previous, row, col);
    default:
      return ref_area(g, frame, previous, row, col, tie);
  }
}

// The whole output frame; *ties counts the pixels decided by the double average.
inline std::vector<uint8_t> ref_preprocess(const Geometry& g, Frame frame,
                                           std::optional<Frame> previous, size_t* ties = nullptr) {
  std::vector<uint8_t> out;
  out.reserve(g.output_bytes());
  for (uint64_t row = 0; row < g.out_height; ++row) {
    for (uint64_t col = 0; col < g.out_width; ++col) {
      bool tie = false;
      const Rgb p = ref_output_pixel(g, frame, previous, row, col, &tie);
      // The counter is added to, not reset, so the caller has to start it at a known value.
      if (ties && tie) ++*ties;
      if (g.channels == 1) {
        out.push_back(ref_gray(p));
      } else {
        out.insert(out.end(), p.begin(), p.end());
      }
    }
  }
  return out;
}

// The first channel lands in the lowest byte and the top byte stays zero: (1, 2, 3) packs to
// 0x030201.
inline uint32_t packed(const Rgb& p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16;
}

}  // namespace etg::test
