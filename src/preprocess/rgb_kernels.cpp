#include "preprocess/rgb_kernels.h"

#include <cmath>

#include "common/fault.h"

namespace etg {

namespace {

__extension__ typedef unsigned __int128 u128;

// Exact floor division by a divisor fixed for a frame, through one 64x64->128
// multiply: with L = ceil(log2 d), k = 63 + L and m = ceil(2^k / d),
// floor(n * m / 2^k) = floor(n / d) for every n < 2^63 (Granlund-Montgomery).
class Divider {
 public:
  explicit Divider(uint64_t d) : d_(d), half_(d / 2) {
    ETG_ENSURE(d != 0 && d < (uint64_t{1} << 62));
    unsigned l = 0;
    while ((uint64_t{1} << l) < d) ++l;
    shift_ = 63 + l;
    const u128 power = static_cast<u128>(1) << shift_;
    multiplier_ = static_cast<uint64_t>((power + d - 1) / d);
  }

  uint64_t quotient(uint64_t n) const {
    return static_cast<uint64_t>((static_cast<u128>(n) * multiplier_) >> shift_);
  }
  uint64_t divisor() const { return d_; }
  uint64_t half() const { return half_; }

 private:
  uint64_t d_;
  uint64_t half_;
  uint64_t multiplier_ = 0;
  unsigned shift_ = 0;
};

inline uint8_t max_byte(uint8_t a, uint8_t b) { return a > b ? a : b; }

bool is_masked(const PreprocessPlan& plan, uint64_t y, uint64_t x) {
  const Crop& c = plan.crop;
  return y < c.top || y >= plan.raw_height - c.bottom || x < c.left || x >= plan.raw_width - c.right;
}

// Raw pixel index of source pixel (y, x), or kNoPixel for a masked one.
inline constexpr uint64_t kNoPixel = ~uint64_t{0};

inline uint64_t raw_pixel(const PreprocessPlan& plan, uint64_t y, uint64_t x) {
  if (plan.mask_crop) return is_masked(plan, y, x) ? kNoPixel : y * plan.raw_width + x;
  return (y + plan.crop.top) * plan.raw_width + x + plan.crop.left;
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

// Unchecked source sample; preprocess_rgb_frame validates the buffers first.
template <bool kPrevious, bool kMask>
inline uint32_t sample_unchecked(const PreprocessPlan& plan, const uint8_t* frame,
                                 const uint8_t* previous, uint64_t y, uint64_t x) {
  uint64_t pixel;
  if constexpr (kMask) {
    if (is_masked(plan, y, x)) return pack_rgb(plan.crop_fill, plan.crop_fill, plan.crop_fill);
    pixel = y * plan.raw_width + x;
  } else {
    pixel = (y + plan.crop.top) * plan.raw_width + x + plan.crop.left;
  }
  uint32_t rgb[3];
  read_pixel<kPrevious>(frame, previous, pixel, rgb);
  return pack_rgb(rgb[0], rgb[1], rgb[2]);
}

uint32_t bilinear_mix(uint32_t o, uint32_t r, uint32_t t, uint32_t u, double wx, double wy) {
  const double one_minus_wx = 1.0 - wx;
  const double one_minus_wy = 1.0 - wy;
  uint32_t result = 0;
  for (unsigned shift = 0; shift < 24; shift += 8) {
    const double vo = static_cast<double>((o >> shift) & 0xFF);
    const double vr = static_cast<double>((r >> shift) & 0xFF);
    const double vt = static_cast<double>((t >> shift) & 0xFF);
    const double vu = static_cast<double>((u >> shift) & 0xFF);
    const double v =
        (vo * one_minus_wx + vr * wx) * one_minus_wy + (vt * one_minus_wx + vu * wx) * wy;
    result |= static_cast<uint32_t>(round_to_byte(v)) << shift;
  }
  return result;
}

template <uint64_t kChannels>
inline void store_pixel_fixed(uint8_t* out, uint32_t rgb) {
  if constexpr (kChannels == 1) {
    out[0] = gray_of_packed(rgb);
  } else {
    out[0] = static_cast<uint8_t>(rgb);
    out[1] = static_cast<uint8_t>(rgb >> 8);
    out[2] = static_cast<uint8_t>(rgb >> 16);
  }
}

template <uint64_t kChannels, bool kPrevious, bool kMask>
void nearest_frame(const PreprocessPlan& plan, const uint8_t* frame, const uint8_t* previous,
                   uint8_t* out) {
  for (uint64_t row = 0; row < plan.out_height; ++row) {
    const uint64_t y = plan.nearest_rows[row];
    for (uint64_t col = 0; col < plan.out_width; ++col) {
      const uint32_t rgb =
          sample_unchecked<kPrevious, kMask>(plan, frame, previous, y, plan.nearest_cols[col]);
      store_pixel_fixed<kChannels>(out, rgb);
      out += kChannels;
    }
  }
}

template <uint64_t kChannels, bool kPrevious, bool kMask>
void bilinear_frame(const PreprocessPlan& plan, const uint8_t* frame, const uint8_t* previous,
                    uint8_t* out) {
  for (uint64_t row = 0; row < plan.out_height; ++row) {
    const BilinearTap& ty = plan.bilinear_rows[row];
    for (uint64_t col = 0; col < plan.out_width; ++col) {
      const BilinearTap& tx = plan.bilinear_cols[col];
      const uint32_t o = sample_unchecked<kPrevious, kMask>(plan, frame, previous, ty.lo, tx.lo);
      const uint32_t r = sample_unchecked<kPrevious, kMask>(plan, frame, previous, ty.lo, tx.hi);
      const uint32_t t = sample_unchecked<kPrevious, kMask>(plan, frame, previous, ty.hi, tx.lo);
      const uint32_t u = sample_unchecked<kPrevious, kMask>(plan, frame, previous, ty.hi, tx.hi);
      store_pixel_fixed<kChannels>(out, bilinear_mix(o, r, t, u, tx.frac, ty.frac));
      out += kChannels;
    }
  }
}

// Rounds the three exact sums, or reports a tie (return false).
inline bool round_area_sums(const Divider& div, const uint64_t* sums, uint32_t* rgb) {
  for (int c = 0; c < 3; ++c) {
    const uint64_t q = div.quotient(sums[c]);
    const uint64_t rem = sums[c] - q * div.divisor();
    if (2 * rem == div.divisor()) return false;
    rgb[c] = static_cast<uint32_t>(q + (rem + div.half() >= div.divisor() ? 1 : 0));
  }
  return true;
}

template <uint64_t kChannels, bool kPrevious, bool kMask>
void area_frame(const PreprocessPlan& plan, ConstBytes frame, std::optional<ConstBytes> previous,
                uint8_t* out) {
  const Divider div(plan.area_divisor);
  const uint8_t* f = frame.data();
  const uint8_t* p = previous ? previous->data() : nullptr;
  const AreaTap* taps = plan.area_taps.data();
  const uint64_t tap_count = plan.area_taps.size();
  const uint64_t fill = plan.crop_fill;
  const uint64_t pixels = plan.out_height * plan.out_width;
  for (uint64_t i = 0; i < pixels; ++i) {
    const TapRange range = plan.area_ranges[i];
    ETG_ENSURE(range.tap_begin <= range.tap_end && range.tap_end <= tap_count);
    uint64_t sums[3] = {0, 0, 0};
    for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
      const AreaTap tap = taps[t];
      const uint64_t w = tap.weight;
      if constexpr (kMask) {
        if (tap.source_index == kMaskedTap) {
          const uint64_t v = fill * w;
          sums[0] += v;
          sums[1] += v;
          sums[2] += v;
          continue;
        }
      }
      uint32_t rgb[3];
      read_pixel<kPrevious>(f, p, tap.source_index, rgb);
      sums[0] += rgb[0] * w;
      sums[1] += rgb[1] * w;
      sums[2] += rgb[2] * w;
    }
    uint32_t rgb[3];
    uint32_t packed;
    if (round_area_sums(div, sums, rgb)) {
      packed = pack_rgb(rgb[0], rgb[1], rgb[2]);
    } else {
      packed = sample_area_reference(plan, frame, previous, i / plan.out_width, i % plan.out_width);
    }
    store_pixel_fixed<kChannels>(out, packed);
    out += kChannels;
  }
}

template <uint64_t kChannels, bool kPrevious, bool kMask>
void run_frame(const PreprocessPlan& plan, ConstBytes frame, std::optional<ConstBytes> previous,
               uint8_t* out) {
  const uint8_t* f = frame.data();
  const uint8_t* p = previous ? previous->data() : nullptr;
  switch (plan.algorithm) {
    case kNearest:
      nearest_frame<kChannels, kPrevious, kMask>(plan, f, p, out);
      return;
    case kBilinear:
      bilinear_frame<kChannels, kPrevious, kMask>(plan, f, p, out);
      return;
    case kArea:
      area_frame<kChannels, kPrevious, kMask>(plan, frame, previous, out);
      return;
    default:
      ETG_FAULT("unknown algorithm code in plan");
  }
}

template <uint64_t kChannels>
void dispatch_frame(const PreprocessPlan& plan, ConstBytes frame,
                    std::optional<ConstBytes> previous, uint8_t* out) {
  if (previous) {
    if (plan.mask_crop) return run_frame<kChannels, true, true>(plan, frame, previous, out);
    return run_frame<kChannels, true, false>(plan, frame, previous, out);
  }
  if (plan.mask_crop) return run_frame<kChannels, false, true>(plan, frame, previous, out);
  return run_frame<kChannels, false, false>(plan, frame, previous, out);
}

// Proves, once per frame, that every read the kernels make lies inside the
// buffers: the plan's tables only address source pixels, and a consistent
// source size maps those into the raw frame.
void check_frame_buffers(const PreprocessPlan& plan, ConstBytes frame,
                         std::optional<ConstBytes> previous, MutBytes output) {
  const uint64_t raw_bytes = plan.raw_height * plan.raw_width * 3;
  ETG_ENSURE(frame.size() >= raw_bytes);
  ETG_ENSURE(!previous || previous->size() >= raw_bytes);
  ETG_ENSURE(output.size() >= plan.out_height * plan.out_width * plan.out_channels);
  if (plan.mask_crop) {
    ETG_ENSURE(plan.source_height == plan.raw_height && plan.source_width == plan.raw_width);
  } else {
    ETG_ENSURE(plan.source_height + plan.crop.top + plan.crop.bottom == plan.raw_height &&
               plan.source_width + plan.crop.left + plan.crop.right == plan.raw_width);
  }
  switch (plan.algorithm) {
    case kNearest:
      ETG_ENSURE(plan.nearest_rows.size() == plan.out_height &&
                 plan.nearest_cols.size() == plan.out_width);
      break;
    case kBilinear:
      ETG_ENSURE(plan.bilinear_rows.size() == plan.out_height &&
                 plan.bilinear_cols.size() == plan.out_width);
      break;
    case kArea:
      ETG_ENSURE(plan.area_ranges.size() == plan.out_height * plan.out_width);
      break;
    default:
      ETG_FAULT("unknown algorithm code in plan");
  }
}

// Checked source read for the single-pixel entry points.
void read_source_checked(const PreprocessPlan& plan, ConstBytes frame,
                         std::optional<ConstBytes> previous, uint64_t y, uint64_t x,
                         uint32_t* rgb) {
  const uint64_t pixel = raw_pixel(plan, y, x);
  if (pixel == kNoPixel) {
    rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
    return;
  }
  ETG_ENSURE(pixel < frame.size() / 3);
  if (previous) {
    ETG_ENSURE(pixel < previous->size() / 3);
    read_pixel<true>(frame.data(), previous->data(), pixel, rgb);
  } else {
    read_pixel<false>(frame.data(), nullptr, pixel, rgb);
  }
}

uint64_t floor_to_index(double value) {
  const double f = std::floor(value);
  return f > 0.0 ? static_cast<uint64_t>(f) : 0;
}

uint64_t ceil_to_index(double value) {
  const double c = std::ceil(value);
  return c > 0.0 ? static_cast<uint64_t>(c) : 0;
}

}  // namespace

uint8_t round_to_byte(double value) {
  const double r = std::round(value);  // halves away from zero
  if (!(r > 0.0)) return 0;  // also NaN, from an empty reference window
  if (r > 255.0) return 255;
  return static_cast<uint8_t>(r);
}

uint32_t sample_rgb_pixel(const PreprocessPlan& plan, ConstBytes frame,
                          std::optional<ConstBytes> previous, uint64_t y, uint64_t x) {
  uint32_t rgb[3];
  read_source_checked(plan, frame, previous, y, x, rgb);
  return pack_rgb(rgb[0], rgb[1], rgb[2]);
}

uint32_t sample_bilinear(const PreprocessPlan& plan, ConstBytes frame,
                         std::optional<ConstBytes> previous, uint64_t row, uint64_t col) {
  ETG_ENSURE(row < plan.bilinear_rows.size() && col < plan.bilinear_cols.size());
  const BilinearTap& ty = plan.bilinear_rows[row];
  const BilinearTap& tx = plan.bilinear_cols[col];
  const uint32_t o = sample_rgb_pixel(plan, frame, previous, ty.lo, tx.lo);
  const uint32_t r = sample_rgb_pixel(plan, frame, previous, ty.lo, tx.hi);
  const uint32_t t = sample_rgb_pixel(plan, frame, previous, ty.hi, tx.lo);
  const uint32_t u = sample_rgb_pixel(plan, frame, previous, ty.hi, tx.hi);
  return bilinear_mix(o, r, t, u, tx.frac, ty.frac);
}

uint32_t sample_area_exact(const PreprocessPlan& plan, ConstBytes frame,
                           std::optional<ConstBytes> previous, uint64_t row, uint64_t col) {
  ETG_ENSURE(row < plan.out_height && col < plan.out_width);
  const uint64_t index = row * plan.out_width + col;
  ETG_ENSURE(index < plan.area_ranges.size());
  const TapRange range = plan.area_ranges[index];
  ETG_ENSURE(range.tap_begin <= range.tap_end && range.tap_end <= plan.area_taps.size());
  const Divider div(plan.area_divisor);
  uint64_t sums[3] = {0, 0, 0};
  for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
    const AreaTap tap = plan.area_taps[t];
    uint32_t rgb[3];
    if (tap.source_index == kMaskedTap) {
      rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
    } else {
      ETG_ENSURE(tap.source_index < frame.size() / 3);
      if (previous) {
        ETG_ENSURE(tap.source_index < previous->size() / 3);
        read_pixel<true>(frame.data(), previous->data(), tap.source_index, rgb);
      } else {
        read_pixel<false>(frame.data(), nullptr, tap.source_index, rgb);
      }
    }
    for (int c = 0; c < 3; ++c) sums[c] += uint64_t{rgb[c]} * tap.weight;
  }
  uint32_t rgb[3];
  if (!round_area_sums(div, sums, rgb)) {
    return sample_area_reference(plan, frame, previous, row, col);
  }
  return pack_rgb(rgb[0], rgb[1], rgb[2]);
}

uint32_t sample_area_reference(const PreprocessPlan& plan, ConstBytes frame,
                               std::optional<ConstBytes> previous, uint64_t row, uint64_t col) {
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

  double acc[3] = {0.0, 0.0, 0.0};
  double total = 0.0;
  for (uint64_t iy = floor_to_index(y0); iy < iy_end; ++iy) {
    const double fy = static_cast<double>(iy);
    double wy = std::min(y1, fy + 1.0) - std::max(y0, fy);
    if (!(wy > 0.0)) wy = 0.0;
    for (uint64_t ix = floor_to_index(x0); ix < ix_end; ++ix) {
      uint32_t rgb[3];
      read_source_checked(plan, frame, previous, iy, ix, rgb);
      const double fx = static_cast<double>(ix);
      double wx = std::min(x1, fx + 1.0) - std::max(x0, fx);
      if (!(wx > 0.0)) wx = 0.0;
      const double w = wx * wy;
      acc[0] += static_cast<double>(rgb[0]) * w;
      acc[1] += static_cast<double>(rgb[1]) * w;
      acc[2] += static_cast<double>(rgb[2]) * w;
      total += w;
    }
  }
  return pack_rgb(round_to_byte(acc[0] / total), round_to_byte(acc[1] / total),
                  round_to_byte(acc[2] / total));
}

void preprocess_rgb_frame(const PreprocessPlan& plan, ConstBytes frame,
                          std::optional<ConstBytes> previous, MutBytes output) {
  if (plan.out_height == 0 || plan.out_width == 0) return;
  check_frame_buffers(plan, frame, previous, output);
  switch (plan.out_channels) {
    case 1:
      dispatch_frame<1>(plan, frame, previous, output.data());
      return;
    case 3:
      dispatch_frame<3>(plan, frame, previous, output.data());
      return;
    default:
      ETG_FAULT("output channel count is neither 1 nor 3");
  }
}

}  // namespace etg
