// Unchecked reads of a frame whose buffers preprocess_rgb_frame has checked,
// shared by the frame kernels. In an unnamed namespace: every translation
// unit, whatever instruction set it is compiled for, keeps its own copy.
#pragma once

#include <cstdint>
#include <cstring>

#include "preprocess/area_reference.h"
#include "preprocess/frame_kernels.h"
#include "preprocess/pixel_rules.h"
#include "preprocess/plan.h"
#include "preprocess/prefetch.h"

namespace etg::kernels {
namespace {

inline uint8_t max_byte(uint8_t a, uint8_t b) { return a > b ? a : b; }

inline int load_u32(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Raw pixels whose four-byte load (three channels and one spare byte) stays
// inside a frame of the plan's raw size.
inline uint64_t wide_load_limit(const PreprocessPlan& plan) {
  const uint64_t bytes = plan.raw_height * plan.raw_width * 3;
  return bytes >= 4 ? (bytes - 4) / 3 + 1 : 0;
}

// Channel values of raw pixel `pixel`; the caller has proven the access in range.
template <bool kPrevious>
inline void read_pixel(const uint8_t* frame, const uint8_t* previous, uint64_t pixel,
                       uint32_t* rgb) {
  const uint8_t* p = frame + 3 * pixel;
  if constexpr (kPrevious) {
    const uint8_t* q = previous + 3 * pixel;
    rgb[0] = max_byte(p[0], q[0]);
    rgb[1] = max_byte(p[1], q[1]);
    rgb[2] = max_byte(p[2], q[2]);
  } else {
    rgb[0] = p[0];
    rgb[1] = p[1];
    rgb[2] = p[2];
  }
}

// Channel values of source pixel (y, x), masked pixels as the fill value.
template <bool kPrevious, bool kMask>
inline void read_source(const PreprocessPlan& plan, const uint8_t* frame, const uint8_t* previous,
                        uint64_t y, uint64_t x, uint32_t* rgb) {
  const uint64_t pixel = kMask ? raw_pixel_index(plan, y, x) : cropped_pixel_index(plan, y, x);
  if (kMask && pixel == kNoPixel) {
    rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
    return;
  }
  read_pixel<kPrevious>(frame, previous, pixel, rgb);
}

template <bool kPrevious, bool kMask>
inline uint32_t area_reference_unchecked(const PreprocessPlan& plan, const uint8_t* frame,
                                         const uint8_t* previous, uint64_t row, uint64_t col) {
  return area_reference(plan, row, col, [&](uint64_t y, uint64_t x, uint32_t* rgb) {
    read_source<kPrevious, kMask>(plan, frame, previous, y, x, rgb);
  });
}

// Rounds the three exact sums half up, or reports a tie (returns false).
inline bool round_area_sums(const ExactDivider& div, const uint64_t* sums, uint32_t* rgb) {
  const uint64_t d = div.divisor();
  for (int c = 0; c < 3; ++c) {
    const uint64_t n = sums[c] + d / 2;
    const uint64_t q = div.quotient(n);
    if (is_area_tie(n, q, d)) return false;
    rgb[c] = static_cast<uint32_t>(q);
  }
  return true;
}

// Gray or RGB bytes of one area pixel; ties go to the double reference.
template <uint64_t kChannels, bool kPrevious, bool kMask>
inline void store_area_pixel(const PreprocessPlan& plan, const ExactDivider& div,
                             const uint64_t* sums, const uint8_t* frame, const uint8_t* previous,
                             uint64_t row, uint64_t col, uint8_t* out) {
  uint32_t rgb[3];
  if (__builtin_expect(!round_area_sums(div, sums, rgb), 0)) {
    store_pixel<kChannels>(
        out, area_reference_unchecked<kPrevious, kMask>(plan, frame, previous, row, col));
  } else {
    store_pixel<kChannels>(out, pack_rgb(rgb[0], rgb[1], rgb[2]));
  }
}

// Source rows are asked for this many output rows ahead: bilinear
// spends far less time on a row than memory takes to deliver one.
inline constexpr uint64_t kPrefetchRows = 4;

// Asks for bytes [first, last] of a raw row of the frame and, when given, the
// previous frame.
inline void prefetch_span(const uint8_t* frame, const uint8_t* previous, uint64_t first,
                          uint64_t last) {
  for (uint64_t b = first & ~uint64_t{63}; b <= last; b += 64) {
    prefetch_line(frame + b);
    if (previous != nullptr) prefetch_line(previous + b);
  }
}

// Reads one byte of every cache line of bytes [first, last] of a raw row of
// the frame and, when given, the previous frame. Software prefetches of a
// cold frame leave the gathers waiting on memory one line at a time; a tight
// loop of loads keeps many misses in flight, so the frame's rows are read
// this way once before its gathers.
inline void touch_span(const uint8_t* frame, const uint8_t* previous, uint64_t first,
                       uint64_t last) {
  uint32_t sum = 0;
  for (uint64_t b = first & ~uint64_t{63}; b <= last; b += 64) {
    sum += frame[b];
    if (previous != nullptr) sum += previous[b];
  }
  asm volatile("" : : "r"(sum));
}

// Every unmasked raw row the nearest frame reads, over the columns it reads.
inline void touch_nearest_rows(const PreprocessPlan& plan, const uint8_t* frame,
                               const uint8_t* previous) {
  if (plan.out_width == 0) return;
  const uint64_t first = plan.nearest_col_offset.front();
  const uint64_t last = plan.nearest_col_offset.back() + 2;
  for (uint64_t r = 0; r < plan.out_height; ++r) {
    const uint64_t row = plan.nearest_row_offset[r];
    if (row != kNearestMaskedRow) touch_span(frame, previous, row + first, row + last);
  }
}

// The same for the two raw rows of every bilinear output row.
inline void touch_bilinear_rows(const PreprocessPlan& plan, const uint8_t* frame,
                                const uint8_t* previous) {
  if (plan.out_width == 0) return;
  const uint64_t first = plan.bilinear_col_offset.front();
  const uint64_t last = plan.bilinear_col_offset.back() + 2;
  uint64_t previous_row = kNearestMaskedRow;
  for (uint64_t k = 0; k < 2 * plan.out_height; ++k) {
    const uint64_t row = plan.bilinear_row_offset[k];
    if (row == kNearestMaskedRow || row == previous_row) continue;
    touch_span(frame, previous, row + first, row + last);
    previous_row = row;
  }
}

// The raw rows of output row r (when it exists and is not masked).
inline void prefetch_nearest_row(const PreprocessPlan& plan, const uint8_t* frame,
                                 const uint8_t* previous, uint64_t r) {
  if (r >= plan.out_height || plan.out_width == 0) return;
  const uint64_t row = plan.nearest_row_offset[r];
  if (row == kNearestMaskedRow) return;
  prefetch_span(frame, previous, row + plan.nearest_col_offset.front(),
                row + plan.nearest_col_offset.back() + 2);
}

inline void prefetch_bilinear_rows(const PreprocessPlan& plan, const uint8_t* frame,
                                   const uint8_t* previous, uint64_t r) {
  if (r >= plan.out_height || plan.out_width == 0) return;
  for (int k = 0; k < 2; ++k) {
    const uint64_t row = plan.bilinear_row_offset[2 * r + k];
    if (row == kNearestMaskedRow) continue;
    prefetch_span(frame, previous, row + plan.bilinear_col_offset.front(),
                  row + plan.bilinear_col_offset.back() + 2);
  }
}

// The nearest frame row by row: gather(r, row, begin, end, out) stores output
// columns [begin, end) of output row r from the raw row at byte `row`; the
// columns that mask mode masks get the fill value. A frame whose rows nobody
// asked for is read once first; the next frame's rows are asked for one
// output row at a time, spread over the gathers (asked for all at once, most
// requests would find no free miss buffer).
template <uint64_t kChannels, bool kMask, typename Gather>
inline void nearest_rows(const PreprocessPlan& plan, const uint8_t* frame,
                         const uint8_t* previous, uint8_t* out, const FrameAhead& ahead,
                         Gather&& gather) {
  const uint64_t ow = plan.out_width;
  uint8_t fill[kChannels];
  store_pixel<kChannels>(fill, pack_rgb(plan.crop_fill, plan.crop_fill, plan.crop_fill));
  const auto fill_columns = [&](uint8_t* dst, uint64_t n) {
    for (uint64_t c = 0; c < n; ++c) std::memcpy(dst + c * kChannels, fill, kChannels);
  };
  if (!ahead.fetched) touch_nearest_rows(plan, frame, previous);
  for (uint64_t r = 0; r < plan.out_height; ++r) {
    if (ahead.next_frame != nullptr) {
      prefetch_nearest_row(plan, ahead.next_frame, ahead.next_previous, r);
    }
    const uint64_t row = plan.nearest_row_offset[r];
    uint64_t begin = kMask ? plan.nearest_col_begin : 0;
    uint64_t end = kMask ? plan.nearest_col_end : ow;
    if (kMask && row == kNearestMaskedRow) begin = end = 0;
    fill_columns(out, begin);
    if (end > begin) gather(r, row, begin, end, out);
    fill_columns(out + end * kChannels, ow - end);
    out += ow * kChannels;
  }
}

}  // namespace
}  // namespace etg::kernels
