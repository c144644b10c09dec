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

// The double window of output index i along one axis: source indices from
// floor(i * s / o) up to min(ceil((i + 1) * s / o), s), each with its overlap
// weight (0 unless positive). visit(k, weight) in source order.
struct AxisWindow {
  double lo, hi;
  uint64_t begin, end;
};

inline AxisWindow axis_window(uint64_t source_size, uint64_t output_size, uint64_t i) {
  const double s = static_cast<double>(source_size);
  const double o = static_cast<double>(output_size);
  AxisWindow w;
  w.lo = (static_cast<double>(i) * s) / o;
  w.hi = (static_cast<double>(i + 1) * s) / o;
  w.begin = floor_to_index(w.lo);
  w.end = std::min(ceil_to_index(w.hi), source_size);
  return w;
}

inline double window_weight(const AxisWindow& w, uint64_t k) {
  const double f = static_cast<double>(k);
  const double v = std::min(w.hi, f + 1.0) - std::max(w.lo, f);
  return v > 0.0 ? v : 0.0;
}

// read(y, x, rgb) gives the three channel values of source pixel (y, x).
// Returns R | G << 8 | B << 16.
template <typename Read>
uint32_t area_reference(const PreprocessPlan& plan, uint64_t row, uint64_t col, Read&& read) {
  ETG_ENSURE(plan.out_height != 0 && plan.out_width != 0);
  const AxisWindow ywin = axis_window(plan.source_height, plan.out_height, row);
  const AxisWindow xwin = axis_window(plan.source_width, plan.out_width, col);
  const uint64_t ix_begin = xwin.begin;
  const uint64_t ix_end = xwin.end;
  // The column weights depend on the column alone: computed once per pixel
  // when the window is narrow (the same values as computing them per tap).
  double column_weights[32];
  const bool cached = ix_end > ix_begin && ix_end - ix_begin <= std::size(column_weights);
  if (cached) {
    for (uint64_t ix = ix_begin; ix < ix_end; ++ix) {
      column_weights[ix - ix_begin] = window_weight(xwin, ix);
    }
  }

  double acc[3] = {0.0, 0.0, 0.0};
  double total = 0.0;
  for (uint64_t iy = ywin.begin; iy < ywin.end; ++iy) {
    const double wy = window_weight(ywin, iy);
    for (uint64_t ix = ix_begin; ix < ix_end; ++ix) {
      uint32_t rgb[3];
      read(iy, ix, rgb);
      const double wx = cached ? column_weights[ix - ix_begin] : window_weight(xwin, ix);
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

// The same reference from the windows and weights the plan keeps (the same
// doubles, the same order of operations), for the kernels that resolve tie
// pixels without recomputing the geometry.
template <typename Read>
uint32_t area_reference_from_tables(const AreaSeparable& t, uint64_t row, uint64_t col,
                                    Read&& read) {
  const uint32_t rb = t.tie_row_begin[row], re = t.tie_row_begin[row + 1];
  const uint32_t cb = t.tie_col_begin[col], ce = t.tie_col_begin[col + 1];
  const uint64_t y_first = t.tie_row_first[row];
  const uint64_t x_first = t.tie_col_first[col];
  double acc[3] = {0.0, 0.0, 0.0};
  double total = 0.0;
  for (uint32_t i = rb; i < re; ++i) {
    const double wy = t.tie_row_weight[i];
    for (uint32_t j = cb; j < ce; ++j) {
      uint32_t rgb[3];
      read(y_first + (i - rb), x_first + (j - cb), rgb);
      const double w = t.tie_col_weight[j] * wy;
      acc[0] += static_cast<double>(rgb[0]) * w;
      acc[1] += static_cast<double>(rgb[1]) * w;
      acc[2] += static_cast<double>(rgb[2]) * w;
      total += w;
    }
  }
  ETG_ENSURE(total > 0.0);
  return pack_rgb(round_to_byte(acc[0] / total), round_to_byte(acc[1] / total),
                  round_to_byte(acc[2] / total));
}

}  // namespace etg
