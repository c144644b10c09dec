// Plans for sizes near 2^64: a size whose tables cannot exist is an internal
// fault before anything is allocated; sizes whose tables are small build.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

#include "common/checked.h"
#include "common/fault.h"
#include "preprocess/plan.h"

namespace etg {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// One build request and its expected end: a plan when builds is true, an InternalFault otherwise.
// The name becomes the test's suffix, so it must be unique and hold just letters, digits and
// underscores.
struct SizeCase {
  const char* name;
  uint64_t raw_height, raw_width, out_height, out_width;
  uint8_t algorithm;
  Crop crop;
  bool builds;
};

class ExtremeSizesTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ExtremeSizesTest, FaultsAtOnceOrBuilds) {
  const SizeCase& c = GetParam();
  auto build = [&] {
    return build_preprocess_plan(c.raw_height, c.raw_width, c.out_height, c.out_width, 1, c.crop,
                                 false, 0, c.algorithm);
  };
  if (c.builds) {
    const PreprocessPlan plan = build();
    // The nearest tables exist for every algorithm and follow the output size alone, so they can
    // be checked here even though the raw size is near 2^64.
    EXPECT_EQ(plan.nearest_rows.size(), c.out_height);
    EXPECT_EQ(plan.nearest_cols.size(), c.out_width);
  } else {
    EXPECT_THROW(build(), InternalFault);
  }
}

// Area cases fail in different ways: 12 x kMax overflows 64 bits, while 2^33 x 3 fits there but
// not in 32-bit pixel indexes. The cropped case keeps a single pixel, yet its raw index is 2^64 -
// 1. Nearest and bilinear need tables of just 6 and 5 entries, so they build.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ExtremeSizesTest,
    ::testing::Values(
        SizeCase{"raw_width_max_area", 12, kMax, 6, 5, kArea, {}, false},
        SizeCase{"raw_height_max_area", kMax, 10, 6, 5, kArea, {}, false},
        SizeCase{"out_height_max_area", 12, 10, kMax, 5, kArea, {}, false},
        SizeCase{"out_width_2_63_area", 12, 10, 6, uint64_t{1} << 63, kArea, {}, false},
        SizeCase{"raw_pixels_beyond_32_bits_area", uint64_t{1} << 33, 3, 1, 1, kArea, {}, false},
        SizeCase{"cropped_to_one_pixel_of_2_64_area", uint64_t{1} << 32, uint64_t{1} << 32, 1, 1,
                 kArea, Crop{(uint64_t{1} << 32) - 1, 0, (uint64_t{1} << 32) - 1, 0}, false},
        SizeCase{"raw_width_max_nearest", 12, kMax, 6, 5, kNearest, {}, true},
        SizeCase{"raw_both_max_bilinear", kMax, kMax, 6, 5, kBilinear, {}, true}),
    [](const ::testing::TestParamInfo<SizeCase>& param) { return std::string(param.param.name); });

// Tests both sides of the limit: 2^32 x (2^32 - 1) is 2^64 - 2^32 and fits, 2^32 x 2^32 is the
// first power of two that does not. A zero factor gives zero, not a fault.
TEST(CheckedSizesTest, ExactOrFault) {
  EXPECT_EQ(checked_size_product(uint64_t{1} << 32, (uint64_t{1} << 32) - 1),
            kMax - ((uint64_t{1} << 32) - 1));
  EXPECT_EQ(checked_size_sum(kMax - 1, 1), kMax);
  EXPECT_EQ(checked_size_product(0, kMax), 0u);
  EXPECT_THROW(checked_size_product(uint64_t{1} << 32, uint64_t{1} << 32), InternalFault);
  EXPECT_THROW(checked_size_sum(kMax, 1), InternalFault);
}

}  // namespace
}  // namespace etg
