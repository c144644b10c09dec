// Interchangeable frame kernels must give, byte for byte, what the
// single-pixel functions give: the area kernels (integer taps, the same with
// SIMD lanes, a separable form; ties to the reference included) and the
// portable and SIMD bilinear loops.
#include <gtest/gtest.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"
#include "support/area_kernels.h"

namespace etg {
namespace {

using detail::AreaKernel;


struct Geometry {
  uint64_t raw_height, raw_width, out_height, out_width;
};

// A plan for geometry g with a random crop (kept or masked), fill and
// channel count.
PreprocessPlan random_plan(std::mt19937& rng, const Geometry& g, uint8_t algorithm) {
  Crop crop{rng() % g.raw_height, 0, rng() % g.raw_width, 0};
  crop.bottom = rng() % (g.raw_height - crop.top);
  crop.right = rng() % (g.raw_width - crop.left);
  const bool mask = rng() % 2;
  const uint64_t channels = rng() % 2 ? 3 : 1;
  return build_preprocess_plan(g.raw_height, g.raw_width, g.out_height, g.out_width, channels,
                               crop, mask, static_cast<uint8_t>(rng()), algorithm);
}

std::string describe(const PreprocessPlan& plan) {
  std::ostringstream text;
  text << plan.raw_height << "x" << plan.raw_width << " -> " << plan.out_height << "x"
       << plan.out_width << " crop " << plan.crop.top << "," << plan.crop.bottom << ","
       << plan.crop.left << "," << plan.crop.right << (plan.mask_crop ? " mask" : " cut")
       << " channels " << plan.out_channels;
  return text.str();
}

// The frame that sample(row, col), a single-pixel function, describes.
template <typename Sample>
std::vector<uint8_t> per_pixel_expectation(const PreprocessPlan& plan, Sample&& sample) {
  std::vector<uint8_t> expected(plan.out_height * plan.out_width * plan.out_channels);
  for (uint64_t r = 0; r < plan.out_height; ++r) {
    for (uint64_t c = 0; c < plan.out_width; ++c) {
      const uint32_t v = sample(r, c);
      uint8_t* out = &expected[(r * plan.out_width + c) * plan.out_channels];
      if (plan.out_channels == 1) {
        out[0] = gray_of_packed(v);
      } else {
        out[0] = v & 0xFF;
        out[1] = (v >> 8) & 0xFF;
        out[2] = (v >> 16) & 0xFF;
      }
    }
  }
  return expected;
}

class AreaKernelTest : public testing::TestWithParam<AreaKernel> {};

TEST_P(AreaKernelTest, MatchesSinglePixelKernelOnRandomGeometries) {
  const testing_support::ScopedAreaKernel forced(GetParam());
  std::mt19937 rng(20261226);
  const Geometry fixed[] = {{210, 160, 84, 84}, {240, 320, 84, 84}, {1, 2, 1, 3}, {7, 5, 30, 2}};
  for (int iteration = 0; iteration < 600; ++iteration) {
    Geometry g = iteration < 4 ? fixed[iteration]
                               : Geometry{1 + rng() % 40, 1 + rng() % 40, 1 + rng() % 40,
                                          1 + rng() % 40};
    const PreprocessPlan plan = random_plan(rng, g, kArea);
    // Few distinct levels make exact rounding ties common.
    const int levels = 1 + rng() % 4;
    std::vector<uint8_t> frame(g.raw_height * g.raw_width * 3);
    std::vector<uint8_t> prev(frame.size());
    for (auto& b : frame) b = static_cast<uint8_t>((rng() % levels) * 85);
    for (auto& b : prev) b = static_cast<uint8_t>((rng() % levels) * 85);
    const std::optional<ConstBytes> previous =
        rng() % 2 ? std::optional<ConstBytes>(prev) : std::nullopt;

    SCOPED_TRACE(describe(plan) + (previous ? " previous" : ""));
    const auto expected = per_pixel_expectation(
        plan, [&](uint64_t r, uint64_t c) { return sample_area_exact(plan, frame, previous, r, c); });
    std::vector<uint8_t> output(expected.size() + 16, 0xA5);
    preprocess_rgb_frame(plan, frame, previous, MutBytes(output.data(), expected.size()));
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
    for (size_t i = expected.size(); i < output.size(); ++i) ASSERT_EQ(output[i], 0xA5);
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, AreaKernelTest,
                         testing::Values(AreaKernel::taps_scalar, AreaKernel::taps_sse41,
                                         AreaKernel::separable_portable,
                                         AreaKernel::separable_avx2),
                         [](const testing::TestParamInfo<AreaKernel>& kernel) {
                           return testing_support::kernel_name(kernel.param);
                         });

TEST(BilinearKernelTest, PortableAndSimdLoopsMatchSinglePixelKernel) {
  std::mt19937 rng(4242);
  for (int iteration = 0; iteration < 400; ++iteration) {
    const Geometry g{1 + rng() % 40, 1 + rng() % 40, 1 + rng() % 40, 1 + rng() % 40};
    const PreprocessPlan plan = random_plan(rng, g, kBilinear);
    std::vector<uint8_t> frame(g.raw_height * g.raw_width * 3);
    std::vector<uint8_t> prev(frame.size());
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    for (auto& b : prev) b = static_cast<uint8_t>(rng());
    const std::optional<ConstBytes> previous =
        rng() % 2 ? std::optional<ConstBytes>(prev) : std::nullopt;
    SCOPED_TRACE(describe(plan));
    const auto expected = per_pixel_expectation(
        plan, [&](uint64_t r, uint64_t c) { return sample_bilinear(plan, frame, previous, r, c); });
    for (const bool portable : {true, false}) {
      const bool before = detail::force_portable_bilinear(portable);
      std::vector<uint8_t> output(expected.size());
      preprocess_rgb_frame(plan, frame, previous, output);
      detail::force_portable_bilinear(before);
      ASSERT_EQ(output, expected) << (portable ? "portable" : "simd");
    }
  }
}

}  // namespace
}  // namespace etg
