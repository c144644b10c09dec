#include "preprocess/indexed.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "common/fault.h"
#include "preprocess/area_reference.h"
#include "preprocess/area_separable.h"
#include "preprocess/pixel_rules.h"
#include "preprocess/rgb_kernels.h"

namespace etg {

namespace {

constexpr uint64_t kFieldMask = 0x1FFFFF;
// The fill value in all three 21-bit fields: 1 + 2^21 + 2^42.
constexpr uint64_t kFillSpread = 0x40000200001;

struct ChannelSums {
  uint64_t r, g, b;
};

// Sums of one pixel's pattern; `pixels` is the frame at the pixel's base. The
// caller has proven every base + offset inside the frame and the palette
// at least 768 bytes long.
template <bool kPacked>
inline ChannelSums pattern_sums(const PatternTap* taps, uint32_t count, const uint8_t* pixels,
                                const uint8_t* palette, const uint64_t* packed,
                                uint64_t masked_fill) {
  if constexpr (kPacked) {
    uint64_t acc = masked_fill * kFillSpread;
    for (uint32_t j = 0; j < count; ++j) acc += taps[j].weight * packed[pixels[taps[j].offset]];
    return {acc & kFieldMask, (acc >> 21) & kFieldMask, acc >> 42};
  } else {
    ChannelSums s{masked_fill, masked_fill, masked_fill};
    for (uint32_t j = 0; j < count; ++j) {
      const uint64_t w = taps[j].weight;
      const uint8_t* colour = palette + 3 * pixels[taps[j].offset];
      s.r += w * colour[0];
      s.g += w * colour[1];
      s.b += w * colour[2];
    }
    return s;
  }
}

// Rounds half up; false when some channel sits on a rounding boundary, where
// the double reference has to decide the pixel. Each sum is at most 255 * D.
inline bool round_sums(const ChannelSums& s, const ExactDivider& divide, uint32_t& rgb) {
  const uint64_t divisor = divide.divisor();
  const uint64_t half = divisor / 2;
  const uint64_t r = s.r + half;
  const uint64_t g = s.g + half;
  const uint64_t b = s.b + half;
  const uint64_t qr = divide.quotient(r);
  const uint64_t qg = divide.quotient(g);
  const uint64_t qb = divide.quotient(b);
  if (on_rounding_boundary(r, qr, divisor) || on_rounding_boundary(g, qg, divisor) ||
      on_rounding_boundary(b, qb, divisor)) {
    return false;
  }
  rgb = pack_rgb(static_cast<uint32_t>(qr), static_cast<uint32_t>(qg), static_cast<uint32_t>(qb));
  return true;
}

// Locals rather than plan fields in the loops: the byte stores may alias
// anything, so fields would be reloaded after every pixel.
struct IndexedPixelSampler {
  explicit IndexedPixelSampler(const PreprocessPlan& p, std::span<const uint8_t> f,
                               std::span<const uint8_t> pal, const PackedPalette& packed)
      : plan(p), frame(f), palette(pal), pixels(p.compact_pixels.data()),
        taps(p.pattern_taps.data()), indices(f.data()), colours(pal.data()),
        words(packed.words.data()), fill(p.crop_fill), divide(p.area_divisor) {}

  // Gray of output pixel k = row * out_width + col.
  template <bool kPacked>
  uint8_t gray(uint64_t k, uint64_t row, uint64_t col) const {
    const CompactAreaPixel p = pixels[k];
    const ChannelSums sums =
        pattern_sums<kPacked>(taps + p.pattern_start, p.pattern_end - p.pattern_start,
                              indices + p.base, colours, words, uint64_t{p.masked_weight} * fill);
    uint32_t rgb;
    if (__builtin_expect(!round_sums(sums, divide, rgb), 0)) {
      rgb = sample_indexed_area_reference(plan, frame, palette, row, col);
    }
    return gray_of_packed(rgb);
  }

  const PreprocessPlan& plan;
  std::span<const uint8_t> frame;
  std::span<const uint8_t> palette;
  const CompactAreaPixel* pixels;
  const PatternTap* taps;
  const uint8_t* indices;
  const uint8_t* colours;
  const uint64_t* words;
  uint64_t fill;
  ExactDivider divide;
};

// Checks once what the pixel loops rely on: the plan builder has proven
// base + offset < 76800 and every pattern range inside the store.
void check_indexed_plan(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                        std::span<const uint8_t> palette) {
  ETG_ENSURE(is_special_geometry(plan.raw_height, plan.raw_width, plan.out_height, plan.out_width));
  ETG_ENSURE(plan.compact_pixels.size() == plan.out_height * plan.out_width);
  ETG_ENSURE(plan.area_divisor != 0);
  ETG_ENSURE(frame.size() >= kIndexedFrameBytes);
  ETG_ENSURE(palette.size() >= kPaletteBytes);
}

template <bool kPacked>
void indexed_frame_loop(const IndexedPixelSampler& sampler, uint64_t width, uint8_t* output,
                        uint64_t count) {
  uint64_t row = 0;
  uint64_t col = 0;
  for (uint64_t k = 0; k < count; ++k) {
    output[k] = sampler.gray<kPacked>(k, row, col);
    if (++col == width) {
      col = 0;
      ++row;
    }
  }
}

template <bool kPacked>
void indexed_rect_loop(const IndexedPixelSampler& sampler, uint64_t width, uint64_t row_begin,
                       uint64_t row_end, uint64_t col_begin, uint64_t col_end, uint8_t* output) {
  for (uint64_t row = row_begin; row < row_end; ++row) {
    uint8_t* out = output + row * width;
    for (uint64_t col = col_begin; col < col_end; ++col) {
      out[col] = sampler.gray<kPacked>(row * width + col, row, col);
    }
  }
}

}  // namespace

void build_packed_palette(std::span<const uint8_t> palette, PackedPalette& packed) {
  ETG_ENSURE(palette.size() >= kPaletteBytes);
  for (size_t i = 0; i < packed.words.size(); ++i) {
    packed.words[i] = uint64_t{palette[3 * i]} | uint64_t{palette[3 * i + 1]} << 21 |
                      uint64_t{palette[3 * i + 2]} << 42;
  }
}

uint32_t sample_indexed_area(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                             std::span<const uint8_t> palette, const PackedPalette& packed,
                             uint64_t row, uint64_t col) {
  ETG_ENSURE(row < plan.out_height && col < plan.out_width);
  const uint64_t k = row * plan.out_width + col;
  ETG_ENSURE(k < plan.compact_pixels.size());
  const CompactAreaPixel& p = plan.compact_pixels[k];
  ETG_ENSURE(p.base <= frame.size());
  ETG_ENSURE(p.pattern_start <= p.pattern_end && p.pattern_end <= plan.pattern_taps.size());
  // The plan's offsets reach anywhere in a 240x320 frame.
  ETG_ENSURE(frame.size() >= kIndexedFrameBytes);
  ETG_ENSURE(plan.area_divisor != 0);
  const PatternTap* taps = plan.pattern_taps.data() + p.pattern_start;
  const uint32_t count = p.pattern_end - p.pattern_start;
  const uint64_t masked_fill = uint64_t{p.masked_weight} * plan.crop_fill;
  ChannelSums sums;
  if (plan.packed_ok) {
    sums = pattern_sums<true>(taps, count, frame.data() + p.base, palette.data(),
                              packed.words.data(), masked_fill);
  } else {
    ETG_ENSURE(palette.size() >= kPaletteBytes);
    sums = pattern_sums<false>(taps, count, frame.data() + p.base, palette.data(),
                               packed.words.data(), masked_fill);
  }
  uint32_t rgb;
  if (round_sums(sums, ExactDivider(plan.area_divisor), rgb)) return rgb;
  return sample_indexed_area_reference(plan, frame, palette, row, col);
}

uint32_t sample_indexed_area_reference(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                                       std::span<const uint8_t> palette, uint64_t row,
                                       uint64_t col) {
  ETG_ENSURE(palette.size() >= kPaletteBytes);
  return area_reference(plan, row, col, [&](uint64_t iy, uint64_t ix, uint32_t* rgb) {
    const uint64_t index = raw_pixel_index(plan, iy, ix);
    if (index == kNoPixel) {
      rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
      return;
    }
    ETG_ENSURE(index < frame.size());
    const uint8_t* colour = palette.data() + 3 * uint64_t{frame[index]};
    rgb[0] = colour[0];
    rgb[1] = colour[1];
    rgb[2] = colour[2];
  });
}

void preprocess_indexed_frame(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                              std::span<const uint8_t> palette, std::span<uint8_t> output) {
  PackedPalette packed;
  build_packed_palette(palette, packed);
  if (plan.out_height == 0 || plan.out_width == 0) return;
  check_indexed_plan(plan, frame, palette);
  const uint64_t total = plan.out_height * plan.out_width;
  const uint64_t count = std::min<uint64_t>(total, output.size());
  // The palette-expanded frame through the separable RGB kernel gives the same
  // bytes: the integer sums agree, and the boundary sums this path would send
  // to the reference with an odd D are the ones where it returns the rounded
  // value anyway.
  if (const separable::Kernels* kernels = separable::kernels_for(plan); kernels && count == total) {
    return kernels->indexed[plan.mask_crop](plan, frame.data(), palette.data(), output.data());
  }
  const IndexedPixelSampler sampler(plan, frame, palette, packed);
  if (plan.packed_ok) {
    indexed_frame_loop<true>(sampler, plan.out_width, output.data(), count);
  } else {
    indexed_frame_loop<false>(sampler, plan.out_width, output.data(), count);
  }
  // A short output gets the pixels it has room for before the fault.
  ETG_ENSURE(output.size() >= total);
}

void sample_indexed_rect(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                         std::span<const uint8_t> palette, const PackedPalette& packed,
                         uint64_t row_begin, uint64_t row_end, uint64_t col_begin,
                         uint64_t col_end, std::span<uint8_t> output) {
  check_indexed_plan(plan, frame, palette);
  ETG_ENSURE(row_begin <= row_end && row_end <= plan.out_height);
  ETG_ENSURE(col_begin <= col_end && col_end <= plan.out_width);
  if (row_begin == row_end || col_begin == col_end) return;
  ETG_ENSURE((row_end - 1) * plan.out_width + col_end <= output.size());
  const IndexedPixelSampler sampler(plan, frame, palette, packed);
  if (plan.packed_ok) {
    indexed_rect_loop<true>(sampler, plan.out_width, row_begin, row_end, col_begin, col_end,
                            output.data());
  } else {
    indexed_rect_loop<false>(sampler, plan.out_width, row_begin, row_end, col_begin, col_end,
                             output.data());
  }
}

}  // namespace etg
