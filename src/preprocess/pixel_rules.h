// Rules every frame kernel shares: where a source pixel lives in the raw
// frame, the exact division of an area sum, when that sum needs the double
// reference, and how a packed pixel is stored.
#pragma once

#include <cstdint>

#include "common/fault.h"
#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"

namespace etg {

// Raw pixel index of source pixel (y, x), or kNoPixel for one that mask mode
// replaces by the fill value.
inline constexpr uint64_t kNoPixel = ~uint64_t{0};

// Crop mode moves source pixel (y, x) to raw pixel (y + top, x + left); mask
// mode keeps it and masks the rows and columns the crop names.
inline uint64_t raw_row(const PreprocessPlan& plan, uint64_t y) {
  return plan.mask_crop ? y : y + plan.crop.top;
}

inline uint64_t raw_col(const PreprocessPlan& plan, uint64_t x) {
  return plan.mask_crop ? x : x + plan.crop.left;
}

inline bool is_masked_row(const PreprocessPlan& plan, uint64_t y) {
  return plan.mask_crop && (y < plan.crop.top || y >= plan.raw_height - plan.crop.bottom);
}

inline bool is_masked_col(const PreprocessPlan& plan, uint64_t x) {
  return plan.mask_crop && (x < plan.crop.left || x >= plan.raw_width - plan.crop.right);
}

inline uint64_t raw_pixel_index(const PreprocessPlan& plan, uint64_t y, uint64_t x) {
  if (is_masked_row(plan, y) || is_masked_col(plan, x)) return kNoPixel;
  return raw_row(plan, y) * plan.raw_width + raw_col(plan, x);
}

// The same for a plan known to be in crop mode.
inline uint64_t cropped_pixel_index(const PreprocessPlan& plan, uint64_t y, uint64_t x) {
  return (y + plan.crop.top) * plan.raw_width + x + plan.crop.left;
}

// Exact floor division by a divisor fixed for a frame, through one 64x64->128
// multiply: with L = ceil(log2 d), k = 63 + L and m = ceil(2^k / d),
// floor(n * m / 2^k) = floor(n / d) for every n < 2^63 (Granlund-Montgomery).
// For d >= 2, k >= 64, so only the high half of the product is shifted.
class ExactDivider {
 public:
  explicit ExactDivider(uint64_t d) : d_(d) {
    ETG_ENSURE(d != 0 && d < (uint64_t{1} << 62));
    unsigned l = 0;
    while ((uint64_t{1} << l) < d) ++l;
    if (l == 0) return;  // d == 1
    high_shift_ = l - 1;
    __extension__ typedef unsigned __int128 u128;
    const u128 power = static_cast<u128>(1) << (63 + l);
    multiplier_ = static_cast<uint64_t>((power + d - 1) / d);
  }

  uint64_t quotient(uint64_t n) const {
    if (multiplier_ == 0) return n;
    __extension__ typedef unsigned __int128 u128;
    const auto high = static_cast<uint64_t>((static_cast<u128>(n) * multiplier_) >> 64);
    return high >> high_shift_;
  }
  uint64_t divisor() const { return d_; }

 private:
  uint64_t d_;
  uint64_t multiplier_ = 0;
  unsigned high_shift_ = 0;
};

// Rounding of an exact area sum S over D: q = floor((S + floor(D/2)) / D) is
// the mean rounded half up, and q * D == S + floor(D/2) marks a sum on a
// rounding boundary, which the double reference decides instead.
//
// The two callers differ on odd D, on purpose. The RGB kernels delegate only
// true ties (even D: the mean is an odd multiple of one half). The
// palette-indexed integer path delegates every boundary sum, odd D included,
// where the mean lies just above a half: the reference returns q there as
// well, so both rules give the same bytes, and the indexed path keeps its rule
// because its pixels are defined that way.
inline bool on_rounding_boundary(uint64_t n, uint64_t q, uint64_t d) { return q * d == n; }

// RGB tie test of one channel: the rounding boundary with an even divisor.
inline bool is_area_tie(uint64_t n, uint64_t q, uint64_t d) {
  return (d & 1) == 0 && on_rounding_boundary(n, q, d);
}

// A sampled pixel, R | G << 8 | B << 16, stored as one gray byte or three.
template <uint64_t kChannels>
inline void store_pixel(uint8_t* out, uint32_t rgb) {
  static_assert(kChannels == 1 || kChannels == 3);
  if constexpr (kChannels == 1) {
    out[0] = gray_of(rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF);
  } else {
    out[0] = static_cast<uint8_t>(rgb);
    out[1] = static_cast<uint8_t>(rgb >> 8);
    out[2] = static_cast<uint8_t>(rgb >> 16);
  }
}

}  // namespace etg
