/*
 * Checks RGB frame preprocessing against worked examples, a reference computation and broken
 * inputs. The random and large tests describe a case as a Geometry, build its plan, run
 * preprocess_rgb_frame into a guarded buffer and compare each output byte with the reference. Area
 * tests pin one kernel through a scoped object that must stay alive while the kernel runs.
 * Generators have fixed seeds, so the order of draws is part of each random case. The last tests
 * shorten buffers or damage plans and expect an InternalFault with the output guards intact.
 */
#include "preprocess/rgb_kernels.h"
#include "support/area_kernels.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/fault.h"
#include "preprocess/plan.h"
#include "support/guarded_buffer.h"
#include "support/rgb_reference.h"

namespace etg {
namespace {

using test::Geometry;
using test::GuardedBuffer;
using test::plan_for;
using test::Rgb;

// The value is used directly as an index, so the order of the names follows the numeric values of
// kNearest, kBilinear and kArea, and callers must pass a value below 3.
const char* algorithm_name(uint8_t algorithm) {
  static constexpr const char* kNames[] = {"nearest", "bilinear", "area"};
  return kNames[algorithm];
}

using detail::AreaKernel;

// The interchangeable area kernels, each of which must give the same bytes.
constexpr AreaKernel kAreaKernels[] = {AreaKernel::automatic, AreaKernel::taps_scalar,
                                       AreaKernel::taps_sse41, AreaKernel::separable_portable,
                                       AreaKernel::separable_avx2, AreaKernel::separable_avx512};

using testing_support::kernel_name;
using testing_support::ScopedAreaKernel;

std::vector<uint8_t> frame_of(const std::vector<Rgb>& pixels) {
  std::vector<uint8_t> bytes;
  for (const Rgb& p : pixels) bytes.insert(bytes.end(), p.begin(), p.end());
  return bytes;
}

// Random frame bytes: uniform, extremes only, or two neighbouring values (the
// last makes exact area ties common).
std::vector<uint8_t> random_frame(std::mt19937_64& rng, size_t size) {
  std::vector<uint8_t> bytes(size);
  const int kind = static_cast<int>(rng() % 3);
  // Stops at 254 so that base + 1 still fits in a byte; 255 + 1 would wrap to 0 and the two values
  // would no longer be neighbours.
  const uint8_t base = static_cast<uint8_t>(rng() % 255);
  for (uint8_t& b : bytes) {
    const uint64_t r = rng();
    b = kind == 0 ? static_cast<uint8_t>(r) : kind == 1 ? (r & 1 ? 255 : 0) : base + (r & 1);
  }
  return bytes;
}

// Each axis gets a size from 1 to 40, which mixes shrinking with enlarging. The draws share the
// caller's generator, so adding or moving one changes the cases that follow.
Geometry random_geometry(std::mt19937_64& rng, uint8_t algorithm, uint64_t channels, bool mask) {
  Geometry g;
  g.raw_height = rng() % 40 + 1;
  g.raw_width = rng() % 40 + 1;
  g.out_height = rng() % 40 + 1;
  g.out_width = rng() % 40 + 1;
  g.channels = channels;
  g.mask_crop = mask;
  g.crop_fill = static_cast<uint8_t>(rng());
  g.algorithm = algorithm;
  if (rng() % 4 != 0) {
    g.crop.top = rng() % g.raw_height;
    // The second edge is drawn from what the first leaves, so at least one row survives, and one
    // column likewise below. With raw_height 10 and top 7, bottom is 0 to 2 and 3 to 1 rows
    // remain.
    g.crop.bottom = rng() % (g.raw_height - g.crop.top);
    g.crop.left = rng() % g.raw_width;
    g.crop.right = rng() % (g.raw_width - g.crop.left);
  }
  return g;
}

// Runs the kernel into a guarded output and compares every byte with the
// reference; the first difference names its pixel and channel.
void expect_matches_reference(const Geometry& g, const std::vector<uint8_t>& frame,
                              const std::optional<std::vector<uint8_t>>& previous,
                              size_t* ties = nullptr) {
  SCOPED_TRACE(g.describe() + (previous ? " with previous" : ""));
  const PreprocessPlan plan = plan_for(g);
  std::optional<ConstBytes> prev_span;
  if (previous) prev_span = ConstBytes(*previous);
  GuardedBuffer output(g.output_bytes());
  preprocess_rgb_frame(plan, frame, prev_span, output.span());
  // Checked first, because bytes written outside the output would make the comparison below
  // misleading. A failed ASSERT returns only from this helper, so callers that loop wrap the call
  // in ASSERT_NO_FATAL_FAILURE to stop at the first bad trial.
  ASSERT_TRUE(output.guards_intact());
  const std::vector<uint8_t> expected = test::ref_preprocess(g, frame, prev_span, ties);
  const std::vector<uint8_t> actual = output.contents();
  for (size_t i = 0; i < expected.size(); ++i) {
    // Turns the flat byte index back into a position: with 3 channels and an output 4 wide, byte
    // 17 belongs to pixel 5, so row 1, column 1, channel 2.
    const size_t pixel = i / g.channels;
    ASSERT_EQ(actual[i], expected[i]) << "row " << pixel / g.out_width << " col "
                                      << pixel % g.out_width << " channel " << i % g.channels;
  }
}

// --- Formulas and worked examples -------------------------------------------

TEST(RoundToByte, HalvesAwayFromZeroThenClamp) {
  // Halves tell rounding rules apart: 2.5 must give 3, where rounding to even would give 2. The
  // ends show the clamp: -0.5 rounds to -1 and becomes 0, while 255.5 rounds to 256 and becomes
  // 255.
  const std::pair<double, uint8_t> cases[] = {
      {2.5, 3},  {7.5, 8},     {3.4999999, 3}, {0.5, 1},   {-0.5, 0},
      {-3.0, 0}, {254.5, 255}, {255.5, 255},   {1e9, 255}, {0.0, 0},
  };
  for (const auto& [value, expected] : cases) {
    SCOPED_TRACE(value);
    EXPECT_EQ(round_to_byte(value), expected);
  }
}

TEST(GrayOutput, WeightedSumOfTheSampledPixel) {
  // Full red, green and blue alone give 77, 149 and 29, which add up to the 255 expected for
  // white.
  const std::pair<Rgb, uint8_t> cases[] = {
      {{255, 0, 0}, 77},      {{0, 255, 0}, 149},     {{0, 0, 255}, 29},
      {{255, 255, 255}, 255}, {{100, 150, 200}, 141}, {{0, 0, 0}, 0},
  };
  for (const auto& [pixel, gray] : cases) {
    SCOPED_TRACE(std::to_string(pixel[0]) + "," + std::to_string(pixel[1]) + "," +
                 std::to_string(pixel[2]));
    EXPECT_EQ(gray_of(pixel[0], pixel[1], pixel[2]), gray);
    for (uint8_t algorithm : {kNearest, kBilinear, kArea}) {
      // Scaling 1 x 1 to 1 x 1 leaves each algorithm a single pixel to sample, so only the gray
      // conversion can shape the output byte.
      const PreprocessPlan plan = build_preprocess_plan(1, 1, 1, 1, 1, {}, false, 0, algorithm);
      const std::vector<uint8_t> frame = frame_of({pixel});
      uint8_t out = 0;
      preprocess_rgb_frame(plan, frame, std::nullopt, MutBytes(&out, 1));
      EXPECT_EQ(out, gray) << algorithm_name(algorithm);
    }
  }
}

// One worked resampling case. The channel count applies to the output alone, since the raw row has
// three bytes per pixel either way, and expected must hold out_width * channels bytes: 3 * 3 = 9
// for area_tie_rgb, 3 * 1 = 3 for area_tie_gray.
struct KernelExample {
  const char* name;
  uint8_t algorithm;
  std::vector<Rgb> row;  // the raw frame: one row
  uint64_t out_width;
  uint64_t channels;
  std::vector<uint8_t> expected;
};

class KernelExamples : public ::testing::TestWithParam<KernelExample> {};

// Both heights are 1, so only horizontal resampling shapes the result. Going from 2 to 3 columns,
// the middle area pixel covers equal parts of both source pixels: 0 and 8 average to 4, while 0
// and 7 average to the tie 3.5 and must give 3. Bilinear from 0 and 10 to 4 columns yields 0, 2.5,
// 7.5 and 10, rounded to 0, 3, 8 and 10. Nearest takes column x * raw width / output width rounded
// down, so 5 to 2 columns picks columns 0 and 2.
TEST_P(KernelExamples, OneRowFrame) {
  const KernelExample& c = GetParam();
  const PreprocessPlan plan =
      build_preprocess_plan(1, c.row.size(), 1, c.out_width, c.channels, {}, false, 0, c.algorithm);
  const std::vector<uint8_t> frame = frame_of(c.row);
  GuardedBuffer output(c.out_width * c.channels);
  preprocess_rgb_frame(plan, frame, std::nullopt, output.span());
  EXPECT_EQ(output.contents(), c.expected);
  EXPECT_TRUE(output.guards_intact());
}

// Area ties (x.5 averages) go to the double average, which lands below the half.
INSTANTIATE_TEST_SUITE_P(
    Parts, KernelExamples,
    ::testing::Values(
        KernelExample{
            "area_tie_rgb", kArea, {{0, 0, 0}, {7, 7, 7}}, 3, 3, {0, 0, 0, 3, 3, 3, 7, 7, 7}},
        KernelExample{"area_tie_gray", kArea, {{0, 0, 0}, {7, 7, 7}}, 3, 1, {0, 3, 7}},
        KernelExample{"area_tie_3_10", kArea, {{3, 3, 3}, {10, 10, 10}}, 3, 1, {3, 6, 10}},
        KernelExample{
            "area_tie_6_9", kArea, {{6, 6, 6}, {9, 9, 9}}, 3, 3, {6, 6, 6, 7, 7, 7, 9, 9, 9}},
        KernelExample{"area_tie_in_one_channel",
                      kArea,
                      {{0, 0, 2}, {7, 8, 2}},
                      3,
                      3,
                      {0, 0, 2, 3, 4, 2, 7, 8, 2}},
        KernelExample{"area_tie_rounding_up", kArea, {{1, 1, 1}, {2, 2, 2}}, 3, 1, {1, 2, 2}},
        KernelExample{"area_no_tie", kArea, {{0, 0, 0}, {8, 8, 8}}, 3, 1, {0, 4, 8}},
        KernelExample{"area_down_ties",
                      kArea,
                      {{0, 0, 0}, {9, 0, 0}, {30, 0, 0}, {3, 0, 0}},
                      2,
                      3,
                      {5, 0, 0, 17, 0, 0}},
        KernelExample{"bilinear_halves_away_from_zero",
                      kBilinear,
                      {{0, 0, 0}, {10, 0, 0}},
                      4,
                      3,
                      {0, 0, 0, 3, 0, 0, 8, 0, 0, 10, 0, 0}},
        KernelExample{"nearest_up",
                      kNearest,
                      {{0, 0, 0}, {10, 0, 0}},
                      4,
                      3,
                      {0, 0, 0, 0, 0, 0, 10, 0, 0, 10, 0, 0}},
        KernelExample{"nearest_5_to_2",
                      kNearest,
                      {{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}, {4, 4, 4}},
                      2,
                      1,
                      {0, 2}},
        KernelExample{"nearest_2_to_5", kNearest, {{0, 0, 0}, {1, 1, 1}}, 5, 1, {0, 0, 0, 1, 1}}),
    [](const ::testing::TestParamInfo<KernelExample>& param_info) {
      // googletest appends this to the test's name, so it must be unique within the suite and use
      // only letters, digits and underscores.
      return param_info.param.name;
    });

TEST(SampleRgbPixel, CropModeReadsOffsetRawPixel) {
  // Raw 10 x 20, crop (1, 2, 3, 4): source pixel (0, 0) is raw pixel 23.
  std::vector<uint8_t> frame(10 * 20 * 3, 0);
  // Pixel 23 is 1 * 20 + 3, the crop's top times the raw width plus its left edge, and its bytes
  // start at offset 69. The rest of the frame is zero, so a neighbouring pixel cannot give the
  // expected colour.
  frame[23 * 3] = 11;
  frame[23 * 3 + 1] = 22;
  frame[23 * 3 + 2] = 33;
  // The crop leaves 10 - 1 - 2 = 7 rows and 20 - 3 - 4 = 13 columns, the same as the output, so
  // output pixel (0, 0) is source pixel (0, 0).
  const PreprocessPlan plan =
      build_preprocess_plan(10, 20, 7, 13, 3, {1, 2, 3, 4}, false, 0, kNearest);
  EXPECT_EQ(sample_rgb_pixel(plan, frame, std::nullopt, 0, 0), pack_rgb(11, 22, 33));
  GuardedBuffer output(7 * 13 * 3);
  preprocess_rgb_frame(plan, frame, std::nullopt, output.span());
  const std::vector<uint8_t> out = output.contents();
  EXPECT_EQ(std::vector<uint8_t>(out.begin(), out.begin() + 3), (std::vector<uint8_t>{11, 22, 33}));
}

TEST(MaskMode, MaskedPixelsIgnoreBothFrames) {
  // Fill 10 is darker than the frame (50) and the previous frame (200 on even
  // pixels): masked pixels still read 10, unmasked ones the channel maximum.
  const uint64_t h = 6, w = 7;
  // The edges are top 1, bottom 2, left 3 and right 1, so rows 1 to 3 and columns 3 to 5 stay
  // unmasked: nine pixels of 42.
  const Crop crop{1, 2, 3, 1};
  std::vector<uint8_t> frame(h * w * 3, 50), previous(h * w * 3, 0);
  // Only green is raised, which separates a maximum per channel from taking the brighter pixel
  // whole: an even pixel must read 50, 200, 50, where whole-pixel selection would give 0, 200, 0.
  for (size_t i = 0; i < h * w; i += 2) previous[i * 3 + 1] = 200;
  for (uint8_t algorithm : {kNearest, kBilinear, kArea}) {
    SCOPED_TRACE(algorithm_name(algorithm));
    // Output = source size: every algorithm reproduces each source pixel.
    const PreprocessPlan plan = build_preprocess_plan(h, w, h, w, 3, crop, true, 10, algorithm);
    GuardedBuffer output(h * w * 3);
    preprocess_rgb_frame(plan, frame, ConstBytes(previous), output.span());
    ASSERT_TRUE(output.guards_intact());
    const std::vector<uint8_t> out = output.contents();
    for (uint64_t y = 0; y < h; ++y) {
      for (uint64_t x = 0; x < w; ++x) {
        const size_t i = y * w + x;
        // In mask mode the source keeps the full raw size, so the crop edges apply to raw
        // coordinates. The unmasked pixel (1, 3) has index 10 and reads 50, 200, 50.
        const bool masked = y < 1 || y >= h - 2 || x < 3 || x >= w - 1;
        const std::vector<uint8_t> expected =
            masked ? std::vector<uint8_t>{10, 10, 10}
                   : std::vector<uint8_t>{50, static_cast<uint8_t>(i % 2 ? 50 : 200), 50};
        EXPECT_EQ(std::vector<uint8_t>(out.begin() + i * 3, out.begin() + i * 3 + 3), expected)
            << "pixel " << y << "," << x;
      }
    }
  }
}

TEST(CropMode, NeverProducesTheFill) {
  // With a black frame and a fill of 255, fill mixed into an average could lift a byte above zero.
  // The crop leaves 6 x 6 source pixels, so the two output sizes cover shrinking and enlarging.
  std::vector<uint8_t> frame(9 * 11 * 3, 0);
  for (uint8_t algorithm : {kNearest, kBilinear, kArea}) {
    for (const auto& [out_h, out_w] : {std::pair<uint64_t, uint64_t>{3, 4}, {17, 23}}) {
      SCOPED_TRACE(std::string(algorithm_name(algorithm)) + " " + std::to_string(out_h));
      const PreprocessPlan plan =
          build_preprocess_plan(9, 11, out_h, out_w, 3, {2, 1, 3, 2}, false, 255, algorithm);
      GuardedBuffer output(out_h * out_w * 3, 0x77);
      preprocess_rgb_frame(plan, frame, std::nullopt, output.span());
      EXPECT_EQ(output.contents(), std::vector<uint8_t>(out_h * out_w * 3, 0));
    }
  }
}

// An empty output is valid and must neither fault nor write. Each dimension is zero alone and then
// both together, and the buffer has no bytes of its own between the guards.
TEST(ZeroOutputSize, WritesNothing) {
  const std::vector<uint8_t> frame(4 * 5 * 3, 9);
  for (uint8_t algorithm : {kNearest, kBilinear, kArea}) {
    for (const auto& [out_h, out_w] : {std::pair<uint64_t, uint64_t>{0, 5}, {4, 0}, {0, 0}}) {
      SCOPED_TRACE(std::string(algorithm_name(algorithm)) + " " + std::to_string(out_h) + "x" +
                   std::to_string(out_w));
      const PreprocessPlan plan =
          build_preprocess_plan(4, 5, out_h, out_w, 3, {}, false, 0, algorithm);
      GuardedBuffer output(0);
      preprocess_rgb_frame(plan, frame, ConstBytes(frame), output.span());
      EXPECT_TRUE(output.guards_intact());
    }
  }
}

// --- Brute-force oracle -------------------------------------------------------

using OracleParam = std::tuple<uint8_t, uint64_t, bool, bool>;  // algorithm, C, previous, mask

class RandomGeometries : public ::testing::TestWithParam<OracleParam> {};

std::string oracle_name(const ::testing::TestParamInfo<OracleParam>& param_info) {
  const auto [algorithm, channels, with_previous, mask] = param_info.param;
  return std::string(algorithm_name(algorithm)) + "_c" + std::to_string(channels) +
         (with_previous ? "_previous" : "") + (mask ? "_mask" : "_crop");
}

TEST_P(RandomGeometries, EveryByteMatchesTheReference) {
  const auto [algorithm, channels, with_previous, mask] = GetParam();
  // The seed depends on the parameters alone, so a combination repeats its trials on each run, and
  // the 24 combinations get different seeds. Area with 3 channels, a previous frame and a mask
  // gives 1000 + 16 + 6 + 101 + 13 = 1136.
  std::mt19937_64 rng(1000 + algorithm * 8 + channels * 2 + with_previous * 101 + mask * 13);
  for (int trial = 0; trial < 40; ++trial) {
    const Geometry g = random_geometry(rng, algorithm, channels, mask);
    const std::vector<uint8_t> frame = random_frame(rng, g.frame_bytes());
    std::optional<std::vector<uint8_t>> previous;
    if (with_previous) previous = random_frame(rng, g.frame_bytes());
    ASSERT_NO_FATAL_FAILURE(expect_matches_reference(g, frame, previous)) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RandomGeometries,
                         ::testing::Combine(::testing::Values(kNearest, kBilinear, kArea),
                                            ::testing::Values(uint64_t{1}, uint64_t{3}),
                                            ::testing::Bool(), ::testing::Bool()),
                         oracle_name);

using KernelParam = std::tuple<AreaKernel, uint64_t, bool, bool>;  // kernel, C, previous, mask

class AreaKernels : public ::testing::TestWithParam<KernelParam> {};

std::string area_kernel_name(const ::testing::TestParamInfo<KernelParam>& param_info) {
  const auto [kernel, channels, with_previous, mask] = param_info.param;
  return std::string(kernel_name(kernel)) + "_c" + std::to_string(channels) +
         (with_previous ? "_previous" : "") + (mask ? "_mask" : "_crop");
}

TEST_P(AreaKernels, EveryByteMatchesTheReference) {
  const auto [kernel, channels, with_previous, mask] = GetParam();
  // The object needs a name: an unnamed temporary would be destroyed at the end of this statement,
  // before the first trial runs.
  const ScopedAreaKernel forced(kernel);
  std::mt19937_64 rng(2000 + static_cast<int>(kernel) * 8 + channels * 2 + with_previous * 101 +
                      mask * 13);
  for (int trial = 0; trial < 40; ++trial) {
    const Geometry g = random_geometry(rng, kArea, channels, mask);
    const std::vector<uint8_t> frame = random_frame(rng, g.frame_bytes());
    std::optional<std::vector<uint8_t>> previous;
    if (with_previous) previous = random_frame(rng, g.frame_bytes());
    ASSERT_NO_FATAL_FAILURE(expect_matches_reference(g, frame, previous)) << "trial " << trial;
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AreaKernels,
                         ::testing::Combine(::testing::ValuesIn(kAreaKernels),
                                            ::testing::Values(uint64_t{1}, uint64_t{3}),
                                            ::testing::Bool(), ::testing::Bool()),
                         area_kernel_name);

// Frames of two neighbouring values on even divisors: many exact ties, each
// of which must follow the double average.
class AreaTies : public ::testing::TestWithParam<AreaKernel> {};

TEST_P(AreaTies, FollowTheDoubleAverage) {
  const ScopedAreaKernel forced(GetParam());
  std::mt19937_64 rng(77);
  size_t ties = 0;
  for (int trial = 0; trial < 60; ++trial) {
    Geometry g = random_geometry(rng, kArea, trial % 2 ? 3 : 1, trial % 3 == 0);
    // Overlaps are whole multiples of 1 / (out_height * out_width) of a source pixel, so an area
    // average is a whole number divided by source_height * source_width. A half needs that divisor
    // to be even: a 3 x 5 source gives fifteenths, which cannot end in .5, and is skipped.
    if ((g.source_height() * g.source_width()) % 2 != 0) continue;
    std::vector<uint8_t> frame(g.frame_bytes());
    const uint8_t base = static_cast<uint8_t>(rng() % 255);
    for (uint8_t& b : frame) b = base + (rng() & 1);
    ASSERT_NO_FATAL_FAILURE(expect_matches_reference(g, frame, std::nullopt, &ties));
  }
  // Without this check the test would still pass if the generated frames stopped producing ties,
  // and the rule would go untested.
  EXPECT_GT(ties, 0u) << "the fixture produced no tie";
}

INSTANTIATE_TEST_SUITE_P(Kernels, AreaTies, ::testing::ValuesIn(kAreaKernels),
                         [](const ::testing::TestParamInfo<AreaKernel>& param_info) {
                           return std::string(kernel_name(param_info.param));
                         });

TEST(SinglePixelForms, MatchTheReference) {
  std::mt19937_64 rng(3);
  for (int trial = 0; trial < 60; ++trial) {
    const Geometry g = random_geometry(rng, kArea, 3, trial % 2 == 1);
    SCOPED_TRACE(g.describe());
    // This is an area plan, yet bilinear samples are taken from it below, so it must serve
    // sample_bilinear whichever algorithm it was built for.
    const PreprocessPlan plan = plan_for(g);
    const std::vector<uint8_t> frame = random_frame(rng, g.frame_bytes());
    const std::vector<uint8_t> previous = random_frame(rng, g.frame_bytes());
    for (const std::optional<ConstBytes>& prev :
         {std::optional<ConstBytes>(), std::optional<ConstBytes>(previous)}) {
      for (uint64_t y = 0; y < g.source_height(); ++y) {
        for (uint64_t x = 0; x < g.source_width(); ++x) {
          ASSERT_EQ(sample_rgb_pixel(plan, frame, prev, y, x),
                    test::packed(test::ref_source_pixel(g, frame, prev, y, x)))
              << "source " << y << "," << x;
        }
      }
      for (uint64_t row = 0; row < g.out_height; ++row) {
        for (uint64_t col = 0; col < g.out_width; ++col) {
          ASSERT_EQ(sample_bilinear(plan, frame, prev, row, col),
                    test::packed(test::ref_bilinear(g, frame, prev, row, col)))
              << "bilinear " << row << "," << col;
          ASSERT_EQ(sample_area_exact(plan, frame, prev, row, col),
                    test::packed(test::ref_area(g, frame, prev, row, col)))
              << "area " << row << "," << col;
          ASSERT_EQ(sample_area_reference(plan, frame, prev, row, col),
                    test::packed(test::ref_area_double(g, frame, prev, row, col)))
              << "area reference " << row << "," << col;
        }
      }
    }
  }
}

// The palette-indexed geometry fed as RGB (its reduced area weights must give
// the bytes of the unreduced average), and a width beyond the separable form.
struct LargeCase {
  const char* name;
  uint64_t raw_height, raw_width, out_height, out_width;
  Crop crop;
  bool mask;
  uint8_t algorithm;
  uint64_t channels;
  bool previous;
};

using LargeParam = std::tuple<LargeCase, AreaKernel>;

class LargeFrames : public ::testing::TestWithParam<LargeParam> {};

std::string large_name(const ::testing::TestParamInfo<LargeParam>& param_info) {
  const auto& [c, kernel] = param_info.param;
  return std::string(c.name) + "_" + kernel_name(kernel);
}

// Bilinear and nearest cases also run under each forced kernel, which must leave their output
// alone. area_cropped_to_210x160 keeps 240 - 30 = 210 rows and 320 - 80 - 80 = 160 columns, and
// area_wide keeps 1500 - 1 - 2 = 1497 columns. area_odd_crop keeps 235 x 311, an odd product, so
// exact ties cannot occur there.
TEST_P(LargeFrames, MatchTheReference) {
  const auto& [c, kernel] = GetParam();
  const ScopedAreaKernel forced(kernel);
  Geometry g;
  g.raw_height = c.raw_height;
  g.raw_width = c.raw_width;
  g.out_height = c.out_height;
  g.out_width = c.out_width;
  g.channels = c.channels;
  g.crop = c.crop;
  g.mask_crop = c.mask;
  g.crop_fill = 31;
  g.algorithm = c.algorithm;
  // The seed is the same for all cases, so the six kernels process identical frames for a given
  // geometry.
  std::mt19937_64 rng(9);
  const std::vector<uint8_t> frame = random_frame(rng, g.frame_bytes());
  std::optional<std::vector<uint8_t>> previous;
  if (c.previous) previous = random_frame(rng, g.frame_bytes());
  expect_matches_reference(g, frame, previous);
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, LargeFrames,
    ::testing::Combine(
        ::testing::Values(
            LargeCase{"area_gray", 240, 320, 84, 84, {}, false, kArea, 1, false},
            LargeCase{"area_rgb_previous", 240, 320, 84, 84, {}, false, kArea, 3, true},
            LargeCase{"area_odd_crop", 240, 320, 84, 84, {3, 2, 5, 4}, false, kArea, 1, false},
            LargeCase{"area_mask", 240, 320, 84, 84, {8, 4, 6, 2}, true, kArea, 3, true},
            LargeCase{"area_cropped_to_210x160",
                      240,
                      320,
                      84,
                      84,
                      {30, 0, 80, 80},
                      false,
                      kArea,
                      1,
                      false},
            LargeCase{"bilinear_mask", 240, 320, 84, 84, {8, 4, 6, 2}, true, kBilinear, 1, true},
            LargeCase{"nearest_crop", 240, 320, 84, 84, {3, 2, 5, 4}, false, kNearest, 3, false},
            LargeCase{"area_wide", 3, 1500, 2, 700, {0, 0, 1, 2}, false, kArea, 3, true},
            LargeCase{"area_wide_mask", 3, 1500, 2, 700, {1, 0, 1, 2}, true, kArea, 1, false}),
        ::testing::ValuesIn(kAreaKernels)),
    large_name);

// --- Internal faults ------------------------------------------------------------

struct FaultCase {
  const char* name;
  size_t frame_short, previous_short, output_short;  // bytes missing
  bool with_previous, mask;
};

using FaultParam = std::tuple<FaultCase, uint8_t, uint64_t>;  // case, algorithm, channels

class ShortBuffers : public ::testing::TestWithParam<FaultParam> {};

std::string short_buffer_name(const ::testing::TestParamInfo<FaultParam>& param_info) {
  const auto& [c, algorithm, channels] = param_info.param;
  return std::string(c.name) + "_" + algorithm_name(algorithm) + "_c" + std::to_string(channels);
}

TEST_P(ShortBuffers, FaultWithoutWritingOutOfRange) {
  const auto& [c, algorithm, channels] = GetParam();
  const uint64_t h = 9, w = 8;
  // The crop leaves out the last raw row and column, so the one byte missing from a 216-byte frame
  // lies outside the sampled region. The fault expected in crop mode therefore calls for a check
  // of the whole buffer size, not just of the bytes read.
  const PreprocessPlan plan =
      build_preprocess_plan(h, w, 5, 6, channels, {1, 1, 2, 1}, c.mask, 3, algorithm);
  // Exactly sized heap buffers, so a read past their end is caught by ASan too.
  const std::vector<uint8_t> frame(h * w * 3 - c.frame_short, 100);
  const std::vector<uint8_t> previous(h * w * 3 - c.previous_short, 200);
  std::optional<ConstBytes> prev;
  if (c.with_previous) prev = ConstBytes(previous);
  for (AreaKernel kernel : kAreaKernels) {
    SCOPED_TRACE(kernel_name(kernel));
    const ScopedAreaKernel forced(kernel);
    GuardedBuffer output(5 * 6 * channels - c.output_short);
    // The fault must come before a write past the end: the output cases offer 29 or 89 bytes where
    // the plan needs 5 * 6 * channels, 30 or 90. The bytes inside the guards are not checked after
    // a fault.
    EXPECT_THROW(preprocess_rgb_frame(plan, frame, prev, output.span()), InternalFault);
    EXPECT_TRUE(output.guards_intact());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kernels, ShortBuffers,
    ::testing::Combine(::testing::Values(FaultCase{"frame", 1, 0, 0, false, false},
                                         FaultCase{"frame_mask", 1, 0, 0, true, true},
                                         FaultCase{"empty_frame", 9 * 8 * 3, 0, 0, false, false},
                                         FaultCase{"previous", 0, 1, 0, true, false},
                                         FaultCase{"previous_mask", 0, 1, 0, true, true},
                                         FaultCase{"output", 0, 0, 1, false, false},
                                         FaultCase{"output_with_previous", 0, 0, 1, true, true}),
                       ::testing::Values(kNearest, kBilinear, kArea),
                       ::testing::Values(uint64_t{1}, uint64_t{3})),
    short_buffer_name);

TEST(InternalFaults, BrokenPlans) {
  const std::vector<uint8_t> frame(6 * 7 * 3, 40);
  struct Case {
    const char* name;
    void (*corrupt)(PreprocessPlan&);
    uint8_t algorithm;
    uint64_t channels;
  };
  // The first two cases leave the plan untouched because the channel count itself breaks them;
  // build_preprocess_plan must accept 2 and 4, as it runs outside EXPECT_THROW. The table cases
  // drop a single element and the tap range ends one past the tap count, which an off-by-one check
  // would miss.
  const Case cases[] = {
      {"channel count 2", [](PreprocessPlan&) {}, kNearest, 2},
      {"channel count 4 area", [](PreprocessPlan&) {}, kArea, 4},
      {"zero divisor", [](PreprocessPlan& p) { p.area_divisor = 0; }, kArea, 3},
      {"range beyond taps",
       [](PreprocessPlan& p) { p.area_ranges.back().tap_end = p.area_taps.size() + 1; }, kArea, 3},
      {"missing range", [](PreprocessPlan& p) { p.area_ranges.pop_back(); }, kArea, 3},
      {"short nearest rows", [](PreprocessPlan& p) { p.nearest_rows.pop_back(); }, kNearest, 3},
      {"short bilinear cols", [](PreprocessPlan& p) { p.bilinear_cols.pop_back(); }, kBilinear, 1},
  };
  // Only the tap kernels read the divisor and the tap ranges; the separable
  // form derives both from the geometry.
  for (const Case& c : cases) {
    for (AreaKernel kernel : {AreaKernel::taps_scalar, AreaKernel::taps_sse41}) {
      SCOPED_TRACE(std::string(c.name) + " " + kernel_name(kernel));
      const ScopedAreaKernel forced(kernel);
      // Built anew for each kernel, since corrupt edits the plan in place and a second pop_back
      // would remove another element.
      PreprocessPlan plan =
          build_preprocess_plan(6, 7, 4, 5, c.channels, {}, false, 0, c.algorithm);
      c.corrupt(plan);
      GuardedBuffer output(4 * 5 * c.channels);
      EXPECT_THROW(preprocess_rgb_frame(plan, frame, std::nullopt, output.span()), InternalFault);
      EXPECT_TRUE(output.guards_intact());
    }
  }
}

TEST(InternalFaults, SinglePixelFormsCheckTheirAccesses) {
  const PreprocessPlan plan = build_preprocess_plan(6, 7, 4, 5, 3, {}, false, 0, kArea);
  const std::vector<uint8_t> frame(6 * 7 * 3, 40);
  const std::vector<uint8_t> short_frame(6 * 7 * 3 - 1, 40);
  // Pixel (5, 6) is number 5 * 7 + 6 = 41 and needs bytes 123 to 125, but the short frame ends at
  // byte 124. An earlier pixel would not reach the missing byte.
  EXPECT_THROW(sample_rgb_pixel(plan, short_frame, std::nullopt, 5, 6), InternalFault);
  EXPECT_THROW(sample_rgb_pixel(plan, frame, ConstBytes(short_frame), 5, 6), InternalFault);
  // The output is 4 x 5, so row 4 and column 5 are the first values out of range. Each is paired
  // with a valid partner, which tests the two limits separately.
  EXPECT_THROW(sample_bilinear(plan, frame, std::nullopt, 4, 0), InternalFault);
  EXPECT_THROW(sample_bilinear(plan, frame, std::nullopt, 0, 5), InternalFault);
  EXPECT_THROW(sample_area_exact(plan, frame, std::nullopt, 4, 0), InternalFault);
  EXPECT_THROW(sample_area_exact(plan, frame, std::nullopt, 0, 5), InternalFault);
  EXPECT_THROW(sample_area_exact(plan, short_frame, std::nullopt, 3, 4), InternalFault);
  // The divisor is cleared on a copy because the plan above is const. The sample has to fault
  // instead of dividing by it.
  PreprocessPlan no_divisor = plan;
  no_divisor.area_divisor = 0;
  EXPECT_THROW(sample_area_exact(no_divisor, frame, std::nullopt, 0, 0), InternalFault);
}

}  // namespace
}  // namespace etg
