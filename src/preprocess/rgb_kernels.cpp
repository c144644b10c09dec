#include "preprocess/rgb_kernels.h"

#include <cmath>
#include <algorithm>
#include <atomic>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "common/fault.h"
#include "preprocess/area_reference.h"
#include "preprocess/area_separable.h"

namespace etg {

namespace {

__extension__ typedef unsigned __int128 u128;

// Exact floor division by a divisor fixed for a frame, through one 64x64->128
// multiply: with L = ceil(log2 d), k = 63 + L and m = ceil(2^k / d),
// floor(n * m / 2^k) = floor(n / d) for every n < 2^63 (Granlund-Montgomery).
// For d >= 2, k >= 64, so only the high half of the product is shifted.
class Divider {
 public:
  explicit Divider(uint64_t d) : d_(d), half_(d / 2) {
    ETG_ENSURE(d != 0 && d < (uint64_t{1} << 62));
    unsigned l = 0;
    while ((uint64_t{1} << l) < d) ++l;
    if (l == 0) return;  // d == 1
    high_shift_ = l - 1;
    const u128 power = static_cast<u128>(1) << (63 + l);
    multiplier_ = static_cast<uint64_t>((power + d - 1) / d);
  }

  uint64_t quotient(uint64_t n) const {
    if (multiplier_ == 0) return n;
    const auto high = static_cast<uint64_t>((static_cast<u128>(n) * multiplier_) >> 64);
    return high >> high_shift_;
  }
  uint64_t divisor() const { return d_; }
  uint64_t half() const { return half_; }

 private:
  uint64_t d_;
  uint64_t half_;
  uint64_t multiplier_ = 0;
  unsigned high_shift_ = 0;
};

inline uint8_t max_byte(uint8_t a, uint8_t b) { return a > b ? a : b; }

inline int load_u32(const uint8_t* p) {
  int v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// Pixels whose four-byte load (three channels and one spare byte) stays
// inside the frame and, when given, the previous frame.
uint64_t wide_load_limit(ConstBytes frame, std::optional<ConstBytes> previous) {
  uint64_t bytes = frame.size();
  if (previous) bytes = std::min<uint64_t>(bytes, previous->size());
  return bytes >= 4 ? (bytes - 4) / 3 + 1 : 0;
}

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

// Channel values of source pixel (y, x) as doubles, masked pixels as fill.
template <bool kPrevious, bool kMask>
inline void sample_doubles(const PreprocessPlan& plan, const uint8_t* frame,
                           const uint8_t* previous, uint64_t y, uint64_t x, double* v) {
  uint64_t pixel;
  if constexpr (kMask) {
    if (is_masked(plan, y, x)) {
      v[0] = v[1] = v[2] = static_cast<double>(plan.crop_fill);
      return;
    }
    pixel = y * plan.raw_width + x;
  } else {
    pixel = (y + plan.crop.top) * plan.raw_width + x + plan.crop.left;
  }
  uint32_t rgb[3];
  read_pixel<kPrevious>(frame, previous, pixel, rgb);
  v[0] = static_cast<double>(rgb[0]);
  v[1] = static_cast<double>(rgb[1]);
  v[2] = static_cast<double>(rgb[2]);
}

template <uint64_t kChannels, bool kPrevious, bool kMask>
void bilinear_frame(const PreprocessPlan& plan, const uint8_t* frame, const uint8_t* previous,
                    uint8_t* out) {
  for (uint64_t row = 0; row < plan.out_height; ++row) {
    const BilinearTap& ty = plan.bilinear_rows[row];
    const double wy = ty.frac;
    const double one_minus_wy = 1.0 - wy;
    for (uint64_t col = 0; col < plan.out_width; ++col) {
      const BilinearTap& tx = plan.bilinear_cols[col];
      const double wx = tx.frac;
      const double one_minus_wx = 1.0 - wx;
      double o[3], r[3], t[3], u[3];
      sample_doubles<kPrevious, kMask>(plan, frame, previous, ty.lo, tx.lo, o);
      sample_doubles<kPrevious, kMask>(plan, frame, previous, ty.lo, tx.hi, r);
      sample_doubles<kPrevious, kMask>(plan, frame, previous, ty.hi, tx.lo, t);
      sample_doubles<kPrevious, kMask>(plan, frame, previous, ty.hi, tx.hi, u);
      uint32_t rgb[3];
      for (int c = 0; c < 3; ++c) {
        const double v = (o[c] * one_minus_wx + r[c] * wx) * one_minus_wy +
                         (t[c] * one_minus_wx + u[c] * wx) * wy;
        rgb[c] = round_to_byte(v);
      }
      if constexpr (kChannels == 1) {
        out[0] = gray_of(rgb[0], rgb[1], rgb[2]);
      } else {
        out[0] = static_cast<uint8_t>(rgb[0]);
        out[1] = static_cast<uint8_t>(rgb[1]);
        out[2] = static_cast<uint8_t>(rgb[2]);
      }
      out += kChannels;
    }
  }
}

// The reference for a frame whose buffers the frame loop has already checked.
template <bool kPrevious, bool kMask>
uint32_t area_reference_unchecked(const PreprocessPlan& plan, ConstBytes frame,
                                  std::optional<ConstBytes> previous, uint64_t row, uint64_t col) {
  const uint8_t* f = frame.data();
  const uint8_t* p = previous ? previous->data() : nullptr;
  return area_reference(plan, row, col, [&](uint64_t y, uint64_t x, uint32_t* rgb) {
    uint64_t pixel;
    if constexpr (kMask) {
      if (is_masked(plan, y, x)) {
        rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
        return;
      }
      pixel = y * plan.raw_width + x;
    } else {
      pixel = (y + plan.crop.top) * plan.raw_width + x + plan.crop.left;
    }
    read_pixel<kPrevious>(f, p, pixel, rgb);
  });
}

// Rounds the three exact sums half up, or reports a tie (returns false): an
// exact average that is an odd multiple of one half, 2 * (S mod D) = D. That
// needs an even D, and then it is (S + D/2) mod D = 0.
inline bool round_area_sums(const Divider& div, const uint64_t* sums, uint32_t* rgb) {
  const uint64_t d = div.divisor();
  const bool even = (d & 1) == 0;
  for (int c = 0; c < 3; ++c) {
    const uint64_t n = sums[c] + div.half();
    const uint64_t q = div.quotient(n);
    if (even && q * d == n) return false;
    rgb[c] = static_cast<uint32_t>(q);
  }
  return true;
}

// Gray or RGB bytes of one area pixel; ties go to the double reference.
template <uint64_t kChannels, bool kPrevious, bool kMask>
inline void store_area_pixel(const PreprocessPlan& plan, const Divider& div,
                             const uint64_t* sums, ConstBytes frame,
                             std::optional<ConstBytes> previous, uint64_t row, uint64_t col,
                             uint8_t* out) {
  uint32_t rgb[3];
  if (__builtin_expect(!round_area_sums(div, sums, rgb), 0)) {
    store_pixel_fixed<kChannels>(
        out, area_reference_unchecked<kPrevious, kMask>(plan, frame, previous, row, col));
  } else if constexpr (kChannels == 1) {
    out[0] = gray_of(rgb[0], rgb[1], rgb[2]);
  } else {
    out[0] = static_cast<uint8_t>(rgb[0]);
    out[1] = static_cast<uint8_t>(rgb[1]);
    out[2] = static_cast<uint8_t>(rgb[2]);
  }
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
    store_area_pixel<kChannels, kPrevious, kMask>(plan, div, sums, frame, previous, i / plan.out_width,
                                i % plan.out_width, out);
    out += kChannels;
  }
}

// The same exact sums with the three channels in 32-bit SIMD lanes: one
// multiply-add per tap. Valid while 255 * D < 2^32, since a pixel's weights sum
// to D; the caller checks that once per frame.
template <uint64_t kChannels, bool kPrevious, bool kMask>
__attribute__((target("sse4.1"))) void area_frame_sse41(const PreprocessPlan& plan,
                                                         ConstBytes frame,
                                                         std::optional<ConstBytes> previous,
                                                         uint8_t* out) {
  const Divider div(plan.area_divisor);
  const uint8_t* f = frame.data();
  const uint8_t* p = previous ? previous->data() : nullptr;
  const AreaTap* taps = plan.area_taps.data();
  const uint64_t tap_count = plan.area_taps.size();
  const __m128i fill = _mm_set1_epi32(plan.crop_fill);
  const uint64_t wide_limit = wide_load_limit(frame, previous);
  const uint64_t pixels = plan.out_height * plan.out_width;
  for (uint64_t i = 0; i < pixels; ++i) {
    const TapRange range = plan.area_ranges[i];
    ETG_ENSURE(range.tap_begin <= range.tap_end && range.tap_end <= tap_count);
    __m128i acc = _mm_setzero_si128();
    for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
      const AreaTap tap = taps[t];
      const __m128i w = _mm_set1_epi32(static_cast<int>(tap.weight));
      __m128i value;
      if (kMask && tap.source_index == kMaskedTap) {
        value = fill;
      } else if (__builtin_expect(tap.source_index < wide_limit, 1)) {
        // Four-byte loads; the fourth byte lands in the lane nobody reads.
        __m128i bytes = _mm_cvtsi32_si128(load_u32(f + 3 * uint64_t{tap.source_index}));
        if constexpr (kPrevious) {
          bytes = _mm_max_epu8(bytes,
                               _mm_cvtsi32_si128(load_u32(p + 3 * uint64_t{tap.source_index})));
        }
        value = _mm_cvtepu8_epi32(bytes);
      } else {
        uint32_t rgb[3];
        read_pixel<kPrevious>(f, p, tap.source_index, rgb);
        value = _mm_setr_epi32(static_cast<int>(rgb[0]), static_cast<int>(rgb[1]),
                               static_cast<int>(rgb[2]), 0);
      }
      acc = _mm_add_epi32(acc, _mm_mullo_epi32(value, w));
    }
    const uint64_t sums[3] = {static_cast<uint32_t>(_mm_cvtsi128_si32(acc)),
                              static_cast<uint32_t>(_mm_extract_epi32(acc, 1)),
                              static_cast<uint32_t>(_mm_extract_epi32(acc, 2))};
    store_area_pixel<kChannels, kPrevious, kMask>(plan, div, sums, frame, previous, i / plan.out_width,
                                i % plan.out_width, out);
    out += kChannels;
  }
}

bool use_sse41_area(const PreprocessPlan& plan) {
  static const bool supported = __builtin_cpu_supports("sse4.1");
  return supported && plan.area_divisor <= std::numeric_limits<uint32_t>::max() / 255;
}


// Source pixel (y, x) as four double lanes R, G, B and one unused.
template <bool kPrevious, bool kMask>
__attribute__((target("avx2"))) inline __m256d sample_lanes(const PreprocessPlan& plan,
                                                            const uint8_t* frame,
                                                            const uint8_t* previous,
                                                            uint64_t wide_limit, uint64_t y,
                                                            uint64_t x) {
  uint64_t pixel;
  if constexpr (kMask) {
    if (is_masked(plan, y, x)) return _mm256_set1_pd(static_cast<double>(plan.crop_fill));
    pixel = y * plan.raw_width + x;
  } else {
    pixel = (y + plan.crop.top) * plan.raw_width + x + plan.crop.left;
  }
  if (__builtin_expect(pixel < wide_limit, 1)) {
    __m128i bytes = _mm_cvtsi32_si128(load_u32(frame + 3 * pixel));
    if constexpr (kPrevious) {
      bytes = _mm_max_epu8(bytes, _mm_cvtsi32_si128(load_u32(previous + 3 * pixel)));
    }
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(bytes));
  }
  uint32_t rgb[3];
  read_pixel<kPrevious>(frame, previous, pixel, rgb);
  return _mm256_setr_pd(rgb[0], rgb[1], rgb[2], 0.0);
}

// The bilinear frame with the three channels in double lanes: the same
// operations in the same order as the scalar loop, and the same rounding
// (halves away from zero through trunc and the exact fraction, then clamped).
template <uint64_t kChannels, bool kPrevious, bool kMask>
__attribute__((target("avx2"))) void bilinear_frame_avx2(const PreprocessPlan& plan,
                                                         ConstBytes frame,
                                                         std::optional<ConstBytes> previous,
                                                         uint8_t* out) {
  const uint8_t* f = frame.data();
  const uint8_t* p = previous ? previous->data() : nullptr;
  const uint64_t wide = wide_load_limit(frame, previous);
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d half = _mm256_set1_pd(0.5);
  const __m256d zero = _mm256_setzero_pd();
  const __m256d top = _mm256_set1_pd(255.0);
  for (uint64_t row = 0; row < plan.out_height; ++row) {
    const BilinearTap& ty = plan.bilinear_rows[row];
    const __m256d wy = _mm256_set1_pd(ty.frac);
    const __m256d one_minus_wy = _mm256_sub_pd(one, wy);
    for (uint64_t col = 0; col < plan.out_width; ++col) {
      const BilinearTap& tx = plan.bilinear_cols[col];
      const __m256d wx = _mm256_set1_pd(tx.frac);
      const __m256d one_minus_wx = _mm256_sub_pd(one, wx);
      const __m256d o = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.lo, tx.lo);
      const __m256d r = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.lo, tx.hi);
      const __m256d t = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.hi, tx.lo);
      const __m256d u = sample_lanes<kPrevious, kMask>(plan, f, p, wide, ty.hi, tx.hi);
      const __m256d upper =
          _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(o, one_minus_wx), _mm256_mul_pd(r, wx)),
                        one_minus_wy);
      const __m256d lower =
          _mm256_mul_pd(_mm256_add_pd(_mm256_mul_pd(t, one_minus_wx), _mm256_mul_pd(u, wx)), wy);
      const __m256d v = _mm256_add_pd(upper, lower);
      const __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
      const __m256d up = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, whole), half, _CMP_GE_OQ), one);
      const __m256d rounded = _mm256_min_pd(_mm256_max_pd(_mm256_add_pd(whole, up), zero), top);
      const __m128i q = _mm256_cvttpd_epi32(rounded);
      const auto red = static_cast<uint32_t>(_mm_cvtsi128_si32(q));
      const auto green = static_cast<uint32_t>(_mm_extract_epi32(q, 1));
      const auto blue = static_cast<uint32_t>(_mm_extract_epi32(q, 2));
      if constexpr (kChannels == 1) {
        out[0] = gray_of(red, green, blue);
      } else {
        out[0] = static_cast<uint8_t>(red);
        out[1] = static_cast<uint8_t>(green);
        out[2] = static_cast<uint8_t>(blue);
      }
      out += kChannels;
    }
  }
}

std::atomic<bool> forced_portable_bilinear{false};

bool use_avx2_bilinear() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported && !forced_portable_bilinear.load(std::memory_order_relaxed);
}

std::atomic<detail::AreaKernel> forced_area_kernel{detail::AreaKernel::automatic};

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

// The fastest kernel whose preconditions hold; all give identical bytes.
detail::AreaKernel choose_area_kernel(const PreprocessPlan& plan) {
  using detail::AreaKernel;
  const AreaKernel forced = forced_area_kernel.load(std::memory_order_relaxed);
  const bool separable = plan.separable.usable;
  const bool avx2 = separable && has_avx2();
  const bool sse41 = use_sse41_area(plan);
  if (forced == AreaKernel::separable_avx2 && avx2) return forced;
  if (forced == AreaKernel::separable_portable && separable) return forced;
  if (forced == AreaKernel::taps_sse41 && sse41) return forced;
  if (forced == AreaKernel::taps_scalar) return forced;
  if (avx2) return AreaKernel::separable_avx2;
  if (separable) return AreaKernel::separable_portable;
  return sse41 ? AreaKernel::taps_sse41 : AreaKernel::taps_scalar;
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
      if (use_avx2_bilinear()) {
        return bilinear_frame_avx2<kChannels, kPrevious, kMask>(plan, frame, previous, out);
      }
      bilinear_frame<kChannels, kPrevious, kMask>(plan, f, p, out);
      return;
    case kArea:
      switch (choose_area_kernel(plan)) {
        case detail::AreaKernel::separable_avx2:
        case detail::AreaKernel::separable_portable:
          return separable::kernels_for(plan)->rgb[kChannels == 3][kPrevious][kMask](plan, f, p,
                                                                                     out);
        case detail::AreaKernel::taps_sse41:
          return area_frame_sse41<kChannels, kPrevious, kMask>(plan, frame, previous, out);
        default:
          return area_frame<kChannels, kPrevious, kMask>(plan, frame, previous, out);
      }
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

// The separable tables' entries were proven in range when the plan was
// built; their sizes are checked here.
void check_separable_tables(const PreprocessPlan& plan) {
  const AreaSeparable& t = plan.separable;
  ETG_ENSURE(t.row_begin.size() == plan.out_height + 1 && t.row_begin.back() <= t.row_taps.size());
  ETG_ENSURE(t.column_offset.size() == plan.out_width * t.column_taps &&
             t.column_weight.size() == t.column_offset.size() && t.column_taps != 0);
  ETG_ENSURE(!t.paired_columns ||
             (t.column_pairs.size() == 16 * plan.out_width && t.column_taps <= 4));
  ETG_ENSURE(t.tie_row_first.size() == plan.out_height &&
             t.tie_row_begin.size() == plan.out_height + 1 &&
             t.tie_row_begin.back() <= t.tie_row_weight.size());
  ETG_ENSURE(t.tie_col_first.size() == plan.out_width &&
             t.tie_col_begin.size() == plan.out_width + 1 &&
             t.tie_col_begin.back() <= t.tie_col_weight.size());
  ETG_ENSURE(plan.source_width <= kSeparableMaxSourceWidth &&
             plan.out_width <= kSeparableMaxOutWidth && t.divisor != 0);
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
      ETG_ENSURE(plan.area_divisor != 0);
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


}  // namespace

namespace separable {

const Kernels* kernels_for(const PreprocessPlan& plan) {
  switch (choose_area_kernel(plan)) {
    case detail::AreaKernel::separable_avx2:
      check_separable_tables(plan);
      return &kAvx2;
    case detail::AreaKernel::separable_portable:
      check_separable_tables(plan);
      return &kPortable;
    default:
      return nullptr;
  }
}

}  // namespace separable

namespace detail {

AreaKernel force_area_kernel(AreaKernel kernel) {
  return forced_area_kernel.exchange(kernel, std::memory_order_relaxed);
}

bool force_portable_bilinear(bool portable) {
  return forced_portable_bilinear.exchange(portable, std::memory_order_relaxed);
}

}  // namespace detail

uint8_t round_to_byte(double value) {
  // Halves away from zero, then clamped. Below 0.5 (and NaN, from an empty
  // reference window) every value clamps to 0, from 254.5 up to 255; between,
  // value - trunc(value) is exact, so comparing it with 0.5 rounds exactly.
  if (!(value >= 0.5)) return 0;
  if (value >= 254.5) return 255;
  const auto whole = static_cast<uint32_t>(value);
  return static_cast<uint8_t>(whole + (value - static_cast<double>(whole) >= 0.5 ? 1 : 0));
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
  return area_reference(plan, row, col, [&](uint64_t y, uint64_t x, uint32_t* rgb) {
    read_source_checked(plan, frame, previous, y, x, rgb);
  });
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
