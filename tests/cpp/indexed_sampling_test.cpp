/*
 * Checks the palette-indexed area sampler against independent calculations of the same pixels.
 * Most tests build a plan, a frame of palette indices and a palette, then compare the whole-frame
 * path, which yields gray bytes, and often the single-pixel path, which yields packed RGB words.
 * Expected values come from hand-worked cases, from a slow model that works out overlaps directly,
 * and from the RGB kernel run on the expanded frame. Exact half-way means get special attention,
 * since there the result follows a double-precision evaluation and not integer rounding. The
 * packed palette must be rebuilt whenever the palette changes, before the single-pixel sampler is
 * called.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/fault.h"
#include "preprocess/indexed.h"
#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"

namespace etg {
namespace {

constexpr uint64_t kOut = kSpecialOutSize;

using Bytes = std::vector<uint8_t>;

// The mask flag decides whether the crop borders are removed from the source or kept and painted
// with the fill value, which changes the source size and hence the divisor.
PreprocessPlan indexed_plan(Crop crop, bool mask_crop, uint8_t fill = 0) {
  return build_preprocess_plan(kSpecialRawHeight, kSpecialRawWidth, kOut, kOut, 1, crop, mask_crop,
                               fill, kArea);
}

// The weights add up to 256, so a pixel with three equal channels keeps its value, and the 128
// rounds to nearest. For (100, 150, 36) the sum is 31244 + 128 = 31372, which shifts down to 122.
uint8_t gray(uint32_t r, uint32_t g, uint32_t b) {
  return static_cast<uint8_t>((77 * r + 150 * g + 29 * b + 128) >> 8);
}

uint8_t gray_word(uint32_t rgb) { return gray(rgb & 0xFF, (rgb >> 8) & 0xFF, rgb >> 16); }

// Red sits in the lowest byte, then green, then blue. Each argument must be at most 255, or its
// high bits would spill into the next channel.
uint32_t word(uint32_t r, uint32_t g, uint32_t b) { return r | g << 8 | b << 16; }

// Looks up each index to give three bytes per pixel, so that the RGB kernel can be fed the same
// picture.
Bytes expand_palette(const Bytes& frame, const Bytes& palette) {
  Bytes rgb(frame.size() * 3);
  for (size_t i = 0; i < frame.size(); ++i) {
    for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = palette[3 * size_t{frame[i]} + c];
  }
  return rgb;
}

// Runs the whole-frame path into a buffer with 16 extra bytes, hands over only the valid part, and
// checks that the extra bytes keep their pattern before cutting them off.
Bytes run_frame(const PreprocessPlan& plan, const Bytes& frame, const Bytes& palette) {
  Bytes out(kIndexedOutputBytes + 16, 0xA5);
  preprocess_indexed_frame(plan, frame, palette,
                           std::span<uint8_t>(out).first(kIndexedOutputBytes));
  for (size_t i = kIndexedOutputBytes; i < out.size(); ++i)
    EXPECT_EQ(out[i], 0xA5) << "guard " << i;
  out.resize(kIndexedOutputBytes);
  return out;
}

// Channel sums of one pixel from its compact record.
std::array<uint64_t, 3> record_sums(const PreprocessPlan& plan, const Bytes& frame,
                                    const Bytes& palette, uint64_t row, uint64_t col) {
  // Offsets in the shared pattern are relative to the pixel's base index in the frame, which lets
  // many pixels use the same taps. Dividing the resulting sums by the plan's divisor gives the
  // channel means.
  const CompactAreaPixel& p = plan.compact_pixels[row * kOut + col];
  std::array<uint64_t, 3> s;
  // The masked share of the pixel contributes the same fill value to each channel, so it is added
  // once as a single weight and not tap by tap.
  s.fill(uint64_t{p.masked_weight} * plan.crop_fill);
  for (uint32_t j = p.pattern_start; j < p.pattern_end; ++j) {
    const PatternTap& tap = plan.pattern_taps[j];
    for (size_t c = 0; c < 3; ++c)
      s[c] += uint64_t{tap.weight} * palette[3 * frame[p.base + tap.offset] + c];
  }
  return s;
}

// A plain model of the sampler, straight from the overlap definitions: the
// exact mean over the unreduced 1/84 weights, and the double evaluation for
// pixels whose mean is exactly half-way in some channel.
struct Model {
  Crop crop;
  bool mask_crop;
  uint8_t fill;
  // Held by reference, so the frame and palette must outlive the model and any change to them
  // shows in later calls.
  const Bytes& frame;
  const Bytes& palette;

  uint64_t source_h() const { return mask_crop ? 240 : 240 - crop.top - crop.bottom; }
  uint64_t source_w() const { return mask_crop ? 320 : 320 - crop.left - crop.right; }

  std::array<uint32_t, 3> colour(uint64_t y, uint64_t x) const {
    // In mask mode the coordinates address the full frame and anything outside the window reads as
    // fill. In crop mode they are relative to the window, so they are shifted back to frame
    // positions.
    if (mask_crop) {
      if (y < crop.top || y >= 240 - crop.bottom || x < crop.left || x >= 320 - crop.right) {
        return {fill, fill, fill};
      }
    } else {
      y += crop.top;
      x += crop.left;
    }
    const size_t i = 3 * size_t{frame[y * 320 + x]};
    return {palette[i], palette[i + 1], palette[i + 2]};
  }

  // Overlaps of source pixels with output index i, in 1/84 source pixels.
  static std::vector<std::pair<uint64_t, uint64_t>> overlaps(uint64_t source, uint64_t i) {
    std::vector<std::pair<uint64_t, uint64_t>> out;
    // Scaling by 84 makes all the edges integers: source pixel k spans 84k to 84(k + 1). For a
    // source of 240 and output 0 the span is 0 to 240, which gives overlaps of 84, 84 and 72, and
    // these add up to 240.
    const uint64_t a = i * source;
    const uint64_t b = (i + 1) * source;
    for (uint64_t k = 0; k < source; ++k) {
      const uint64_t lo = std::max(kOut * k, a);
      const uint64_t hi = std::min(kOut * (k + 1), b);
      if (hi > lo) out.emplace_back(k, hi - lo);
    }
    return out;
  }

  uint32_t pixel(uint64_t row, uint64_t col, bool* tie = nullptr) const {
    // The row overlaps sum to the source height and the column overlaps to the width, so their
    // products sum to this unreduced divisor.
    const uint64_t d = source_h() * source_w();
    std::array<uint64_t, 3> s{};
    for (const auto& [y, wy] : overlaps(source_h(), row)) {
      for (const auto& [x, wx] : overlaps(source_w(), col)) {
        const auto v = colour(y, x);
        for (size_t c = 0; c < 3; ++c) s[c] += wy * wx * v[c];
      }
    }
    bool half = false;
    // Only an even divisor can satisfy this. One channel on a half sends the whole pixel to the
    // double evaluation, the other channels included.
    for (uint64_t sc : s) half = half || 2 * (sc % d) == d;
    if (tie != nullptr) *tie = half;
    if (half) return double_pixel(row, col);
    std::array<uint32_t, 3> q;
    // Rounds to the nearest integer with whole-number arithmetic: adding half of the doubled
    // divisor before dividing avoids any fraction, even for an odd divisor.
    for (size_t c = 0; c < 3; ++c) q[c] = static_cast<uint32_t>((2 * s[c] + d) / (2 * d));
    return word(q[0], q[1], q[2]);
  }

  static uint32_t round_half_away(double v) {
    const double r = std::round(v);
    return static_cast<uint32_t>(std::clamp(r, 0.0, 255.0));
  }

  // Decides the half-way pixels, where the last bit of the floating-point sum tips the result up
  // or down. The order of multiplications, divisions and additions is therefore part of the
  // expected value, and regrouping them could change a pixel by one.
  uint32_t double_pixel(uint64_t row, uint64_t col) const {
    const double sh = static_cast<double>(source_h());
    const double sw = static_cast<double>(source_w());
    const double y0 = (static_cast<double>(row) * sh) / 84.0;
    const double y1 = (static_cast<double>(row + 1) * sh) / 84.0;
    const double x0 = (static_cast<double>(col) * sw) / 84.0;
    const double x1 = (static_cast<double>(col + 1) * sw) / 84.0;
    std::array<double, 3> sum{};
    double total = 0.0;
    // The ceiling is the exclusive end. Row 3 of a 240-row source spans about 8.57 to 11.43, so
    // rows 8 to 11 are visited. The cap keeps a product rounded slightly upwards from reading past
    // the source.
    const auto y_end = std::min(static_cast<uint64_t>(std::ceil(y1)), source_h());
    const auto x_end = std::min(static_cast<uint64_t>(std::ceil(x1)), source_w());
    for (auto iy = static_cast<uint64_t>(std::floor(y0)); iy < y_end; ++iy) {
      const double fy = static_cast<double>(iy);
      const double wy = std::max(std::min(y1, fy + 1.0) - std::max(y0, fy), 0.0);
      for (auto ix = static_cast<uint64_t>(std::floor(x0)); ix < x_end; ++ix) {
        const double fx = static_cast<double>(ix);
        const double wx = std::max(std::min(x1, fx + 1.0) - std::max(x0, fx), 0.0);
        const double w = wx * wy;
        const auto v = colour(iy, ix);
        for (size_t c = 0; c < 3; ++c) sum[c] += static_cast<double>(v[c]) * w;
        total += w;
      }
    }
    return word(round_half_away(sum[0] / total), round_half_away(sum[1] / total),
                round_half_away(sum[2] / total));
  }
};

// ---- numeric examples ----

TEST(IndexedSamplingTest, StripeTiesFollowTheDoubleReference) {
  const PreprocessPlan plan = indexed_plan({}, false);
  ASSERT_EQ(plan.area_divisor, 1600u);
  Bytes frame(kIndexedFrameBytes);
  // Odd source columns use entry 1, which is white, and even ones use entry 0, which is black, so
  // each output pixel measures its share of odd columns.
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint8_t>(i % 320 % 2);
  Bytes palette(kPaletteBytes, 0);
  std::fill(palette.begin() + 3, palette.begin() + 6, 255);
  const Bytes out = run_frame(plan, frame, palette);

  const uint64_t d = plan.area_divisor;
  for (uint64_t col = 0; col < kOut; ++col) {
    SCOPED_TRACE(col);
    const uint64_t s = record_sums(plan, frame, palette, 0, col)[0];
    const bool tie = s % d == d / 2;
    // Column 10 spans 3200 to 3520 in 1/84 pixels, centred on 3360 = 84 * 40, the edge between a
    // black and a white column. Both colours weigh the same and the mean is 127.5. The pattern
    // repeats every 21 outputs, or 80 source columns.
    EXPECT_EQ(tie, col == 10 || col == 31 || col == 52 || col == 73);
    if (!tie) {
      EXPECT_EQ(out[col], (s + d / 2) / d);
    }
  }
  // All four means are exactly 127.5, yet the double evaluation lands on different sides. Rounding
  // half up in integers would give 128 four times and fail here.
  EXPECT_EQ(out[10], 128);
  EXPECT_EQ(out[73], 128);
  EXPECT_EQ(out[31], 127);
  EXPECT_EQ(out[52], 127);
}

TEST(IndexedSamplingTest, UnitDivisorReproducesSourcePixels) {
  // Leaves 240 - 156 = 84 rows and 320 - 236 = 84 columns, so each output pixel is exactly one
  // source pixel and no blending takes place.
  const Crop crop{156, 0, 236, 0};
  const PreprocessPlan plan = indexed_plan(crop, false);
  ASSERT_EQ(plan.area_divisor, 1u);
  std::mt19937_64 rng(84);
  Bytes frame(kIndexedFrameBytes);
  Bytes palette(kPaletteBytes);
  for (auto& b : frame) b = static_cast<uint8_t>(rng());
  for (auto& b : palette) b = static_cast<uint8_t>(rng());
  PackedPalette packed;
  build_packed_palette(palette, packed);
  const Bytes out = run_frame(plan, frame, palette);
  for (uint64_t row = 0; row < kOut; ++row) {
    for (uint64_t col = 0; col < kOut; ++col) {
      const size_t i = 3 * size_t{frame[(row + crop.top) * 320 + col + crop.left]};
      const uint32_t expected = word(palette[i], palette[i + 1], palette[i + 2]);
      ASSERT_EQ(sample_indexed_area(plan, frame, palette, packed, row, col), expected)
          << row << ", " << col;
      ASSERT_EQ(out[row * kOut + col], gray_word(expected)) << row << ", " << col;
    }
  }
}

// With odd D the tie test also fires for means just above a half; the
// reference must still agree with rounding half up there.
TEST(IndexedSamplingTest, OddDivisorReferenceAgreesWithIntegerRounding) {
  const PreprocessPlan plan = indexed_plan({0, 15, 0, 1}, false);
  // The cropped source is 225 by 319. Only the rows share a factor with 84, namely 3, so the
  // divisor is 75 * 319 = 23925.
  const uint64_t d = plan.area_divisor;
  ASSERT_EQ(d, 23925u);
  std::mt19937_64 rng(23925);
  Bytes frame(kIndexedFrameBytes);
  Bytes palette(kPaletteBytes);
  int found = 0;
  // A frame gives 7056 * 3 = 21168 sums, so if remainders spread evenly over 23925 values about
  // one hit per frame is expected. The attempt limit keeps the search finite, and the count is
  // checked at the end so that the test cannot pass without hits.
  for (int attempt = 0; attempt < 40 && found < 5; ++attempt) {
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    for (auto& b : palette) b = static_cast<uint8_t>(rng());
    PackedPalette packed;
    build_packed_palette(palette, packed);
    for (uint64_t row = 0; row < kOut; ++row) {
      for (uint64_t col = 0; col < kOut; ++col) {
        const auto s = record_sums(plan, frame, palette, row, col);
        // The remainder looked for is 11963, the first one above half of 23925. Adding d / 2 =
        // 11962 makes exactly one more divisor, so the integer formula rounds up.
        if (std::none_of(s.begin(), s.end(), [&](uint64_t v) { return v % d == (d + 1) / 2; })) {
          continue;
        }
        ++found;
        SCOPED_TRACE(std::to_string(row) + ", " + std::to_string(col));
        const uint32_t expected = word(static_cast<uint32_t>((s[0] + d / 2) / d),
                                       static_cast<uint32_t>((s[1] + d / 2) / d),
                                       static_cast<uint32_t>((s[2] + d / 2) / d));
        EXPECT_EQ(sample_indexed_area_reference(plan, frame, palette, row, col), expected);
        EXPECT_EQ(sample_indexed_area(plan, frame, palette, packed, row, col), expected);
      }
    }
  }
  EXPECT_GE(found, 5);
}

struct UniformCase {
  const char* name;
  Crop crop;
  bool mask_crop;
};

TEST(IndexedSamplingTest, UniformColourAndFullyMaskedPixels) {
  const uint8_t fill = 200;
  const std::array<uint8_t, 3> colour = {100, 150, 36};
  const UniformCase cases[] = {
      {"crop", {3, 2, 5, 4}, false},
      {"mask", {10, 20, 0, 0}, true},
  };
  for (const UniformCase& c : cases) {
    SCOPED_TRACE(c.name);
    const PreprocessPlan plan = indexed_plan(c.crop, c.mask_crop, fill);
    Bytes frame(kIndexedFrameBytes, 9);
    Bytes palette(kPaletteBytes, 0);
    // The frame holds index 9 throughout, so its colour starts at byte 3 * 9 = 27. The other
    // entries stay black and would show up if a wrong one were read.
    std::copy(colour.begin(), colour.end(), palette.begin() + 27);
    PackedPalette packed;
    build_packed_palette(palette, packed);
    const Bytes out = run_frame(plan, frame, palette);
    const uint8_t expected = gray(colour[0], colour[1], colour[2]);
    if (!c.mask_crop) {
      for (size_t k = 0; k < out.size(); ++k) ASSERT_EQ(out[k], expected) << k;
      // A removed crop never brings in the fill, so the row checks below apply to the mask case
      // alone.
      continue;
    }
    // Row 0 lies wholly above the window, row 42 wholly inside, row 3
    // (source rows 8 to 11) half in: it blends by the masked weight.
    EXPECT_EQ(sample_indexed_area(plan, frame, palette, packed, 0, 0), word(fill, fill, fill));
    EXPECT_EQ(out[0], fill);
    EXPECT_EQ(sample_indexed_area(plan, frame, palette, packed, 42, 5),
              word(colour[0], colour[1], colour[2]));
    // Output row 3 is centred on source row 10, the first one inside the window, so fill and
    // colour each weigh 800 of 1600. For red that is (160000 + 80000 + 800) / 1600 = 150.
    const uint32_t half_in = sample_indexed_area(plan, frame, palette, packed, 3, 0);
    for (size_t ch = 0; ch < 3; ++ch) {
      EXPECT_EQ((half_in >> (8 * ch)) & 0xFF, (fill * 800u + colour[ch] * 800u + 800u) / 1600u);
    }
  }
}

// ---- seeded random crops ----

struct RandomCase {
  std::string name;
  Crop crop;
  bool mask_crop;
  uint8_t fill;
  bool two_colours;  // black and white only: many exact half-way means
  uint64_t seed;
};

std::vector<RandomCase> random_cases() {
  std::vector<RandomCase> cases = {
      {"uncropped_two_colours", {}, false, 0, true, 1},
      {"uncropped", {}, false, 0, false, 2},
      {"mask_two_colours", {10, 20, 6, 9}, true, 255, true, 3},
      {"odd_divisor", {0, 15, 0, 1}, false, 0, false, 4},
      {"unit_divisor", {156, 0, 236, 0}, false, 0, true, 5},
  };
  std::mt19937_64 rng(0x1105);
  // At most 140 rows and 180 columns are taken away, so at least 100 by 140 pixels remain and each
  // random case still shrinks the picture.
  std::uniform_int_distribution<uint64_t> rows(0, 70);
  std::uniform_int_distribution<uint64_t> cols(0, 90);
  for (int i = 0; i < 12; ++i) {
    // The two remainders vary independently, so the twelve cases include crop and mask modes both
    // with and without the two-colour frames.
    const bool mask_crop = i % 2 == 1;
    const bool two_colours = i % 3 == 0;
    // Initialisers in braces are evaluated from left to right, so the generator is drawn in a
    // fixed order: the four borders, the fill, then the seed. Moving a draw would change the later
    // cases.
    cases.push_back({"random_" + std::to_string(i) + (mask_crop ? "_mask" : "_crop"),
                     {rows(rng), rows(rng), cols(rng), cols(rng)},
                     mask_crop,
                     static_cast<uint8_t>(rng()),
                     two_colours,
                     rng()});
  }
  return cases;
}

class IndexedRandomTest : public ::testing::TestWithParam<RandomCase> {
 protected:
  // Runs before each test, so every test body starts from the same data for its case.
  void SetUp() override {
    const RandomCase& c = GetParam();
    plan_ = indexed_plan(c.crop, c.mask_crop, c.fill);
    std::mt19937_64 rng(c.seed);
    frame_.resize(kIndexedFrameBytes);
    palette_.resize(kPaletteBytes);
    for (auto& b : palette_) b = static_cast<uint8_t>(rng());
    if (c.two_colours) {
      // Overwrites two entries of the random palette. The frame then uses indices 0 and 1 only, so
      // the remaining random colours must never show.
      std::fill(palette_.begin(), palette_.begin() + 3, 0);
      std::fill(palette_.begin() + 3, palette_.begin() + 6, 255);
      for (auto& b : frame_) b = static_cast<uint8_t>(rng() & 1);
    } else {
      for (auto& b : frame_) b = static_cast<uint8_t>(rng());
    }
    // Must come last, since it has to reflect the black and white entries written above.
    build_packed_palette(palette_, packed_);
  }

  PreprocessPlan plan_;
  Bytes frame_;
  Bytes palette_;
  PackedPalette packed_;
};

// Compares the packed RGB word from the single-pixel path and the gray byte from the frame path
// with one model result per pixel, so an error that gray conversion would hide is still found.
TEST_P(IndexedRandomTest, MatchesPlainModel) {
  const RandomCase& c = GetParam();
  const Model model{c.crop, c.mask_crop, c.fill, frame_, palette_};
  const Bytes out = run_frame(plan_, frame_, palette_);
  int ties = 0;
  for (uint64_t row = 0; row < kOut; ++row) {
    for (uint64_t col = 0; col < kOut; ++col) {
      bool tie = false;
      const uint32_t expected = model.pixel(row, col, &tie);
      ties += tie;
      ASSERT_EQ(sample_indexed_area(plan_, frame_, palette_, packed_, row, col), expected)
          << row << ", " << col;
      ASSERT_EQ(out[row * kOut + col], gray_word(expected)) << row << ", " << col;
    }
  }
  // Half-way means only exist for even D; the two-colour frames make them common.
  if (c.two_colours && plan_.area_divisor % 2 == 0) {
    EXPECT_GT(ties, 0);
  }
}

TEST_P(IndexedRandomTest, PackedSumsMatchUnpacked) {
  if (!plan_.packed_ok) GTEST_SKIP() << "D = " << plan_.area_divisor << " has no packed path";
  // The copy differs only in the flag, so both runs share taps and divisor and a mismatch points
  // to the packed arithmetic.
  PreprocessPlan unpacked = plan_;
  unpacked.packed_ok = false;
  EXPECT_EQ(run_frame(plan_, frame_, palette_), run_frame(unpacked, frame_, palette_));
  for (uint64_t row = 0; row < kOut; ++row) {
    for (uint64_t col = 0; col < kOut; ++col) {
      ASSERT_EQ(sample_indexed_area(plan_, frame_, palette_, packed_, row, col),
                sample_indexed_area(unpacked, frame_, palette_, packed_, row, col))
          << row << ", " << col;
    }
  }
}

// The RGB area kernel on the palette-expanded frame uses the same reduced
// taps and D. Their tie tests differ only for odd D, where this path also
// hands means of exactly n + 1/2 + 1/(2D) to its reference; that reference
// lands on the same integer, and at the even-D half-way pixels both kernels
// run the same double evaluation. So no pixel is excluded: all 7056 must agree.
TEST_P(IndexedRandomTest, MatchesRgbAreaKernelOnExpandedFrame) {
  const Bytes rgb = expand_palette(frame_, palette_);
  Bytes expected(kIndexedOutputBytes);
  preprocess_rgb_frame(plan_, rgb, std::nullopt, expected);
  EXPECT_EQ(run_frame(plan_, frame_, palette_), expected);
  for (uint64_t row = 0; row < kOut; ++row) {
    for (uint64_t col = 0; col < kOut; ++col) {
      ASSERT_EQ(sample_indexed_area(plan_, frame_, palette_, packed_, row, col),
                sample_area_exact(plan_, rgb, std::nullopt, row, col))
          << row << ", " << col;
    }
  }
}

// The names double as test names, so they must be unique and made of letters, digits and
// underscores.
std::string case_name(const ::testing::TestParamInfo<RandomCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Crops, IndexedRandomTest, ::testing::ValuesIn(random_cases()), case_name);

// ---- internal faults ----

TEST(IndexedSamplingTest, ShortBuffersAreFaults) {
  const PreprocessPlan plan = indexed_plan({}, false);
  const Bytes frame(kIndexedFrameBytes, 1);
  const Bytes palette(kPaletteBytes, 7);
  PackedPalette packed;
  build_packed_palette(palette, packed);
  Bytes out(kIndexedOutputBytes);

  // The frame uses only entry 1, so the missing last byte would never be read. The fault has to
  // come from a check of the length itself.
  const Bytes short_palette(kPaletteBytes - 1, 7);
  EXPECT_THROW(build_packed_palette(short_palette, packed), InternalFault);
  EXPECT_THROW(preprocess_indexed_frame(plan, frame, short_palette, out), InternalFault);
  EXPECT_THROW(sample_indexed_area_reference(plan, frame, short_palette, 0, 0), InternalFault);

  const Bytes short_frame(kIndexedFrameBytes - 1, 1);
  EXPECT_THROW(preprocess_indexed_frame(plan, short_frame, palette, out), InternalFault);
  EXPECT_THROW(sample_indexed_area(plan, short_frame, palette, packed, 0, 0), InternalFault);

  // Valid rows and columns run from 0 to 83. Each is put one past the end separately, so neither
  // check can cover for the other.
  EXPECT_THROW(sample_indexed_area(plan, frame, palette, packed, 84, 0), InternalFault);
  EXPECT_THROW(sample_indexed_area(plan, frame, palette, packed, 0, 84), InternalFault);

  // Same sizes and no crop, with only the algorithm changed, so the refusal depends on the kind of
  // plan and not on its geometry.
  const PreprocessPlan nearest = build_preprocess_plan(240, 320, 84, 84, 1, {}, false, 0, kNearest);
  EXPECT_THROW(preprocess_indexed_frame(nearest, frame, palette, out), InternalFault);
  EXPECT_THROW(sample_indexed_area(nearest, frame, palette, packed, 0, 0), InternalFault);
}

// A short output is filled as far as it goes and then reported, so callers that need it untouched
// must check the length first. The 100 bytes hold one full row of 84 and 16 pixels of the next, so
// the stop falls inside a row.
TEST(IndexedSamplingTest, ShortOutputGetsItsPrefixBeforeTheFault) {
  const PreprocessPlan plan = indexed_plan({}, false);
  std::mt19937_64 rng(7);
  Bytes frame(kIndexedFrameBytes);
  Bytes palette(kPaletteBytes);
  for (auto& b : frame) b = static_cast<uint8_t>(rng());
  for (auto& b : palette) b = static_cast<uint8_t>(rng());
  const Bytes full = run_frame(plan, frame, palette);
  Bytes prefix(100, 0);
  EXPECT_THROW(preprocess_indexed_frame(plan, frame, palette, prefix), InternalFault);
  EXPECT_TRUE(std::equal(prefix.begin(), prefix.end(), full.begin()));
}

}  // namespace
}  // namespace etg
