// The double-precision area reference of one output pixel, shared by the RGB
// and the palette-indexed paths. Every operation and its order are part of the
// result: the rounding of a half-way pixel depends on the accumulated error.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "common/fault.h"
#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"

namespace etg {

inline uint64_t floor_to_index(double value) {
  const double f = std::floor(value);
  return f > 0.0 ? static_cast<uint64_t>(f) : 0;
}

inline uint64_t ceil_to_index(double value) {
  const double c = std::ceil(value);
  return c > 0.0 ? static_cast<uint64_t>(c) : 0;
}

// read(y, x, rgb) gives the three channel values of source pixel (y, x).
// Returns R | G << 8 | B << 16.
template <typename Read>
uint32_t area_reference(const PreprocessPlan& plan, uint64_t row, uint64_t col, Read&& read) {
  ETG_ENSURE(plan.out_height != 0 && plan.out_width != 0);
  const double sh = static_cast<double>(plan.source_height);
  const double sw = static_cast<double>(plan.source_width);
  const double oh = static_cast<double>(plan.out_height);
  const double ow = static_cast<double>(plan.out_width);
  const double y0 = (static_cast<double>(row) * sh) / oh;
  const double y1 = (static_cast<double>(row + 1) * sh) / oh;
  const double x0 = (static_cast<double>(col) * sw) / ow;
  const double x1 = (static_cast<double>(col + 1) * sw) / ow;
  const uint64_t iy_end = std::min(ceil_to_index(y1), plan.source_height);
  const uint64_t ix_end = std::min(ceil_to_index(x1), plan.source_width);

  const auto column_weight = [&](uint64_t ix) {
    const double fx = static_cast<double>(ix);
    const double wx = std::min(x1, fx + 1.0) - std::max(x0, fx);
    return wx > 0.0 ? wx : 0.0;
  };
  // The column weights depend on the column alone: computed once per pixel
  // when the window is narrow (the same values as computing them per tap).
  const uint64_t ix_begin = floor_to_index(x0);
  double column_weights[32];
  const bool cached = ix_end > ix_begin && ix_end - ix_begin <= std::size(column_weights);
  if (cached) {
    for (uint64_t ix = ix_begin; ix < ix_end; ++ix) {
      column_weights[ix - ix_begin] = column_weight(ix);
    }
  }

  double acc[3] = {0.0, 0.0, 0.0};
  double total = 0.0;
  for (uint64_t iy = floor_to_index(y0); iy < iy_end; ++iy) {
    const double fy = static_cast<double>(iy);
    double wy = std::min(y1, fy + 1.0) - std::max(y0, fy);
    if (!(wy > 0.0)) wy = 0.0;
    for (uint64_t ix = ix_begin; ix < ix_end; ++ix) {
      uint32_t rgb[3];
      read(iy, ix, rgb);
      const double wx = cached ? column_weights[ix - ix_begin] : column_weight(ix);
      const double w = wx * wy;
      acc[0] += static_cast<double>(rgb[0]) * w;
      acc[1] += static_cast<double>(rgb[1]) * w;
      acc[2] += static_cast<double>(rgb[2]) * w;
      total += w;
    }
  }
  // A valid plan gives every output pixel a non-empty source area.
  ETG_ENSURE(total > 0.0);
  return pack_rgb(round_to_byte(acc[0] / total), round_to_byte(acc[1] / total),
                  round_to_byte(acc[2] / total));
}

}  // namespace etg
