// Interchangeable frame kernels must give, byte for byte, what the
// single-pixel functions give: the area kernels (integer taps, the same with
// SIMD lanes, a separable form portable, with AVX2 and with AVX-512, each with
// its 16- and 32-bit sum paths; ties to the reference included), the
// palette-indexed frame through each of them, the portable, AVX2 and AVX-512
// nearest and bilinear loops, a batch run frame after frame, and every branch
// of the stacked-observation composition.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "preprocess/compose.h"
#include "preprocess/indexed.h"
#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"
#include "support/area_kernels.h"
#include "support/guarded_buffer.h"
#include "support/page_edge_bytes.h"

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
                                         AreaKernel::separable_avx2,
                                         AreaKernel::separable_avx512),
                         [](const testing::TestParamInfo<AreaKernel>& kernel) {
                           return testing_support::kernel_name(kernel.param);
                         });

constexpr AreaKernel kAllAreaKernels[] = {AreaKernel::taps_scalar, AreaKernel::taps_sse41,
                                          AreaKernel::separable_portable,
                                          AreaKernel::separable_avx2, AreaKernel::separable_avx512};

// Geometries that select each path of the separable kernel (the plan's flags
// say which), run through every area kernel.
struct SeparablePath {
  const char* name;
  Geometry g;
  bool narrow_rows, narrow_sums, paired_columns;
};

class SeparablePathTest : public testing::TestWithParam<SeparablePath> {};

TEST_P(SeparablePathTest, EveryAreaKernelMatchesSinglePixelKernel) {
  const SeparablePath& c = GetParam();
  const Geometry& g = c.g;
  std::mt19937 rng(1102);
  for (const bool mask : {false, true}) {
    for (const uint64_t channels : {uint64_t{1}, uint64_t{3}}) {
      // Mask mode keeps the raw size as the source size, so the path stays.
      const Crop crop = mask ? Crop{g.raw_height / 4, g.raw_height / 5, g.raw_width / 3, 0} : Crop{};
      const PreprocessPlan plan = build_preprocess_plan(g.raw_height, g.raw_width, g.out_height,
                                                        g.out_width, channels, crop, mask, 77, kArea);
      ASSERT_TRUE(plan.separable.usable);
      ASSERT_EQ(plan.separable.narrow_rows, c.narrow_rows);
      ASSERT_EQ(plan.separable.narrow_sums, c.narrow_sums);
      ASSERT_EQ(plan.separable.paired_columns, c.paired_columns);
      for (const int levels : {2, 256}) {
        std::vector<uint8_t> frame(g.raw_height * g.raw_width * 3);
        std::vector<uint8_t> prev(frame.size());
        // Two levels (0 and 255) make exact ties common; 256 is any byte.
        const auto level = [&] {
          return static_cast<uint8_t>(levels == 2 ? (rng() % 2) * 255 : rng() % 256);
        };
        for (auto& b : frame) b = level();
        for (auto& b : prev) b = level();
        for (const bool with_previous : {false, true}) {
          const std::optional<ConstBytes> previous =
              with_previous ? std::optional<ConstBytes>(prev) : std::nullopt;
          SCOPED_TRACE(describe(plan) + " levels " + std::to_string(levels) +
                       (with_previous ? " previous" : ""));
          const auto expected = per_pixel_expectation(plan, [&](uint64_t r, uint64_t col) {
            return sample_area_exact(plan, frame, previous, r, col);
          });
          for (const AreaKernel kernel : kAllAreaKernels) {
            const testing_support::ScopedAreaKernel forced(kernel);
            std::vector<uint8_t> output(expected.size());
            preprocess_rgb_frame(plan, frame, previous, output);
            ASSERT_EQ(output, expected) << testing_support::kernel_name(kernel);
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SeparablePathTest,
    testing::Values(
        // Reduced divisor 200: every sum in 16 bits, columns of three taps.
        SeparablePath{"narrow", {210, 160, 84, 84}, true, true, true},
        // Divisor 1600, five column taps.
        SeparablePath{"wide_sums", {240, 320, 84, 84}, true, false, true},
        // Six column taps, an odd number of columns.
        SeparablePath{"six_tap_columns", {24, 66, 4, 13}, true, false, true},
        // Row sums up to 255 * 200 need all sixteen bits: no pairwise products.
        SeparablePath{"unpaired_narrow", {200, 10, 3, 10}, true, true, false},
        // Odd reduced divisor 15: no ties.
        SeparablePath{"odd_divisor", {5, 3, 2, 1}, true, true, true},
        // Unit divisor (no reduction in size) takes the wide rounding.
        SeparablePath{"unit_divisor", {5, 7, 5, 7}, true, false, true},
        // Tall and strongly reduced: 250 rows per output row still fit 16 bits;
        // ten column taps are summed tap by tap.
        SeparablePath{"tall_narrow_rows", {1000, 40, 4, 4}, true, false, false},
        // Taller than 257 unreduced rows per output row: 32-bit row sums.
        SeparablePath{"tall_wide_rows", {2000, 40, 4, 4}, false, false, false},
        SeparablePath{"tall_uneven", {300, 20, 7, 5}, false, false, false},
        SeparablePath{"tall_one_row", {600, 30, 1, 3}, false, false, false}),
    [](const testing::TestParamInfo<SeparablePath>& param_info) { return param_info.param.name; });

// The uncached palette-indexed frame, whichever area kernel serves it, is the
// gray of sample_indexed_area pixel by pixel.
TEST(IndexedKernelTest, EveryAreaKernelMatchesSinglePixelSampler) {
  std::mt19937 rng(1105);
  std::vector<uint8_t> palette(kPaletteBytes);
  for (auto& b : palette) b = static_cast<uint8_t>(rng() % 2 ? 255 : rng() % 4);
  const struct {
    Crop crop;
    bool mask;
  } crops[] = {{{}, false}, {{0, 15, 0, 1}, false}, {{3, 2, 5, 4}, false}, {{10, 20, 30, 7}, true},
               {{156, 0, 236, 0}, false}};
  for (const auto& c : crops) {
    const PreprocessPlan plan = build_preprocess_plan(kSpecialRawHeight, kSpecialRawWidth,
                                                      kSpecialOutSize, kSpecialOutSize, 1, c.crop,
                                                      c.mask, 201, kArea);
    PackedPalette packed;
    build_packed_palette(palette, packed);
    for (const int colours : {2, 256}) {
      std::vector<uint8_t> frame(kIndexedFrameBytes);
      for (auto& b : frame) b = static_cast<uint8_t>(rng() % colours);
      SCOPED_TRACE(describe(plan) + " colours " + std::to_string(colours));
      std::vector<uint8_t> expected(kIndexedOutputBytes);
      for (uint64_t r = 0; r < kSpecialOutSize; ++r) {
        for (uint64_t col = 0; col < kSpecialOutSize; ++col) {
          expected[r * kSpecialOutSize + col] =
              gray_of_packed(sample_indexed_area(plan, frame, palette, packed, r, col));
        }
      }
      for (const AreaKernel kernel : kAllAreaKernels) {
        const testing_support::ScopedAreaKernel forced(kernel);
        std::vector<uint8_t> output(kIndexedOutputBytes + 16, 0xA5);
        preprocess_indexed_frame(plan, frame, palette,
                                 std::span<uint8_t>(output).first(kIndexedOutputBytes));
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()))
            << testing_support::kernel_name(kernel);
        for (size_t i = kIndexedOutputBytes; i < output.size(); ++i) ASSERT_EQ(output[i], 0xA5);
      }
    }
  }
}

// Every branch of composition: chw gray and by planes, hwc four gray frames by
// unpacks (with a tail), gray, RGB and other channel counts pixel by pixel,
// and rings deeper than sixteen frame by frame, each from every head.
TEST(ComposeBranchTest, EveryBranchPutsTheOldestFrameFirst) {
  std::mt19937_64 rng(1103);
  const uint64_t height = 5, width = 7, pixels = height * width;  // 16-pixel steps and a tail
  for (const uint8_t layout : {kLayoutHwc, kLayoutChw}) {
    for (const uint64_t channels : {uint64_t{1}, uint64_t{2}, uint64_t{3}}) {
      for (const uint64_t fs : {uint64_t{1}, uint64_t{4}, uint64_t{5}, uint64_t{16},
                                uint64_t{17}, uint64_t{23}}) {
        const PreprocessPlan plan =
            build_preprocess_plan(height, width, height, width, channels, {}, false, 0, kNearest);
        const uint64_t frame_bytes = pixels * channels;
        std::vector<uint8_t> stack(fs * frame_bytes);
        for (auto& b : stack) b = static_cast<uint8_t>(rng());
        for (const uint64_t head : {uint64_t{0}, fs - 1, fs / 2, ~uint64_t{0}, uint64_t{1000}}) {
          SCOPED_TRACE("layout " + std::to_string(layout) + " channels " +
                       std::to_string(channels) + " fs " + std::to_string(fs) + " head " +
                       std::to_string(head));
          std::vector<uint8_t> expected(fs * frame_bytes);
          for (uint64_t k = 0; k < fs; ++k) {
            const uint64_t slot = (head + 1 + k) % fs;
            for (uint64_t p = 0; p < pixels; ++p) {
              for (uint64_t c = 0; c < channels; ++c) {
                const uint8_t byte = stack[slot * frame_bytes + p * channels + c];
                if (layout == kLayoutChw) {
                  expected[(k * channels + c) * pixels + p] = byte;
                } else {
                  expected[p * fs * channels + k * channels + c] = byte;
                }
              }
            }
          }
          std::vector<uint8_t> output(expected.size() + 8, 0xA5);
          compose_stacked_observation(plan, fs, layout, stack, head,
                                      std::span<uint8_t>(output).first(expected.size()));
          ASSERT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()));
          for (size_t i = expected.size(); i < output.size(); ++i) ASSERT_EQ(output[i], 0xA5);
        }
      }
    }
  }
}

// The nearest and bilinear loops a test can force: the portable one, AVX2,
// and the widest the processor runs (AVX-512 runs of pixels for nearest,
// column groups for bilinear).
struct LoopVariant {
  const char* name;
  bool portable, avx2;
};

constexpr LoopVariant kLoopVariants[] = {
    {"portable", true, false}, {"avx2", false, true}, {"widest", false, false}};

class ScopedLoopVariant {
 public:
  explicit ScopedLoopVariant(const LoopVariant& loop)
      : portable_(detail::force_portable_loops(loop.portable)),
        avx2_(detail::force_avx2_loops(loop.avx2)) {}
  ~ScopedLoopVariant() {
    detail::force_portable_loops(portable_);
    detail::force_avx2_loops(avx2_);
  }

 private:
  bool portable_, avx2_;
};

// Nearest and bilinear, each through every loop. Widths up to 90 give the
// eight-pixel steps of the SIMD loops and their tails, and nearest runs and
// bilinear column groups cut short by their window; the guard bytes catch a
// store past the frame.
class LoopKernelTest : public testing::TestWithParam<uint8_t> {};

TEST_P(LoopKernelTest, PortableAndSimdLoopsMatchSinglePixelKernel) {
  const uint8_t algorithm = GetParam();
  std::mt19937 rng(4242);
  for (int iteration = 0; iteration < 400; ++iteration) {
    const Geometry g{1 + rng() % 40, 1 + rng() % 90, 1 + rng() % 40, 1 + rng() % 90};
    const PreprocessPlan plan = random_plan(rng, g, algorithm);
    std::vector<uint8_t> frame(g.raw_height * g.raw_width * 3);
    std::vector<uint8_t> prev(frame.size());
    for (auto& b : frame) b = static_cast<uint8_t>(rng());
    for (auto& b : prev) b = static_cast<uint8_t>(rng());
    const std::optional<ConstBytes> previous =
        rng() % 2 ? std::optional<ConstBytes>(prev) : std::nullopt;
    SCOPED_TRACE(describe(plan));
    const auto expected = per_pixel_expectation(plan, [&](uint64_t r, uint64_t c) {
      if (algorithm == kNearest) {
        return sample_rgb_pixel(plan, frame, previous, plan.nearest_rows[r], plan.nearest_cols[c]);
      }
      return sample_bilinear(plan, frame, previous, r, c);
    });
    for (const LoopVariant& loop : kLoopVariants) {
      const ScopedLoopVariant forced(loop);
      std::vector<uint8_t> output(expected.size() + 16, 0xA5);
      preprocess_rgb_frame(plan, frame, previous, MutBytes(output.data(), expected.size()));
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), output.begin())) << loop.name;
      for (size_t i = expected.size(); i < output.size(); ++i) ASSERT_EQ(output[i], 0xA5);
    }
  }
}

// A batch run in order (where a nearest kernel asks for the next frame's rows
// and skips reading a frame whose rows were asked for) gives every frame the
// bytes of the single-frame call, through every nearest loop and from any
// first frame.
TEST(FrameBatchTest, EveryFrameEqualsItsSingleFrameCall) {
  std::mt19937 rng(1203);
  constexpr uint64_t kFrames = 4;
  for (int iteration = 0; iteration < 120; ++iteration) {
    const Geometry g{1 + rng() % 40, 1 + rng() % 90, 1 + rng() % 40, 1 + rng() % 90};
    const uint8_t algorithm = iteration % 4 == 3 ? kArea : kNearest;
    const PreprocessPlan plan = random_plan(rng, g, algorithm);
    const uint64_t frame_bytes = g.raw_height * g.raw_width * 3;
    const uint64_t output_bytes = plan.out_height * plan.out_width * plan.out_channels;
    std::vector<uint8_t> current(kFrames * frame_bytes), prev(current.size());
    for (auto& b : current) b = static_cast<uint8_t>(rng());
    for (auto& b : prev) b = static_cast<uint8_t>(rng());
    const std::optional<ConstBytes> previous =
        rng() % 2 ? std::optional<ConstBytes>(prev) : std::nullopt;
    const uint64_t begin = rng() % kFrames;
    SCOPED_TRACE(describe(plan) + (previous ? " previous" : "") + " from frame " +
                 std::to_string(begin));
    std::vector<uint8_t> expected(kFrames * output_bytes, 0xA5);
    for (uint64_t i = begin; i < kFrames; ++i) {
      std::optional<ConstBytes> previous_frame;
      if (previous) previous_frame = previous->subspan(i * frame_bytes, frame_bytes);
      preprocess_rgb_frame(plan, ConstBytes(current).subspan(i * frame_bytes, frame_bytes),
                           previous_frame, MutBytes(expected).subspan(i * output_bytes, output_bytes));
    }
    for (const bool avx2 : {true, false}) {
      const bool before = detail::force_avx2_loops(avx2);
      std::vector<uint8_t> output(kFrames * output_bytes + 16, 0xA5);
      preprocess_rgb_frames(plan, current, previous, MutBytes(output.data(), kFrames * output_bytes),
                            frame_bytes, output_bytes, begin, kFrames);
      detail::force_avx2_loops(before);
      ASSERT_TRUE(std::equal(expected.begin(), expected.end(), output.begin()))
          << (avx2 ? "avx2" : "widest");
      for (size_t i = expected.size(); i < output.size(); ++i) ASSERT_EQ(output[i], 0xA5);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopKernelTest, testing::Values(kNearest, kBilinear),
                         [](const testing::TestParamInfo<uint8_t>& algorithm) {
                           return algorithm.param == kNearest ? "nearest" : "bilinear";
                         });

// Bilinear geometries that shape the column groups of the SIMD loop in every
// way (the plan's flags say which): windows of 64 and of 128 bytes, groups of
// one lane, short tail groups, taps shared by neighbours and clamped at the
// last column and row, masked rows and columns inside a window. Frames end
// (or start) at an unreadable page, so a read past them faults; few levels
// with weights of halves and quarters make exact rounding ties common.
struct BilinearCase {
  const char* name;
  Geometry g;
  Crop crop;
  bool mask;
  bool wide_groups;
  uint32_t widest_group;
};

class BilinearGroupTest : public testing::TestWithParam<BilinearCase> {};

TEST_P(BilinearGroupTest, EveryLoopMatchesSinglePixelKernel) {
  const BilinearCase& c = GetParam();
  const Geometry& g = c.g;
  std::mt19937 rng(1101);
  for (const uint64_t channels : {uint64_t{1}, uint64_t{3}}) {
    const PreprocessPlan plan = build_preprocess_plan(g.raw_height, g.raw_width, g.out_height,
                                                      g.out_width, channels, c.crop, c.mask, 201,
                                                      kBilinear);
    ASSERT_EQ(plan.bilinear_wide_groups, c.wide_groups);
    uint32_t widest = 0;
    for (const BilinearColumnGroup& group : plan.bilinear_groups) {
      widest = std::max(widest, group.lanes);
    }
    ASSERT_EQ(widest, c.widest_group);
    const size_t frame_bytes = g.raw_height * g.raw_width * 3;
    for (const auto edge : {test::PageEdgeBytes::Edge::end, test::PageEdgeBytes::Edge::start}) {
      test::PageEdgeBytes frame_buffer(frame_bytes, edge);
      test::PageEdgeBytes previous_buffer(frame_bytes, edge);
      const std::span<uint8_t> frame = frame_buffer.span();
      const std::span<uint8_t> prev = previous_buffer.span();
      for (const bool few_levels : {false, true}) {
        const auto level = [&] {
          static constexpr uint8_t kLevels[] = {0, 1, 2, 3, 254, 255};
          return few_levels ? kLevels[rng() % 6] : static_cast<uint8_t>(rng());
        };
        for (auto& b : frame) b = level();
        for (auto& b : prev) b = level();
        for (const bool with_previous : {false, true}) {
          const std::optional<ConstBytes> previous =
              with_previous ? std::optional<ConstBytes>(prev) : std::nullopt;
          SCOPED_TRACE(describe(plan) + (few_levels ? " few levels" : "") +
                       (with_previous ? " previous" : "") +
                       (edge == test::PageEdgeBytes::Edge::end ? " at the end" : " at the start"));
          const auto expected = per_pixel_expectation(plan, [&](uint64_t r, uint64_t col) {
            return sample_bilinear(plan, frame, previous, r, col);
          });
          for (const LoopVariant& loop : kLoopVariants) {
            const ScopedLoopVariant forced(loop);
            test::GuardedBuffer output(expected.size());
            preprocess_rgb_frame(plan, frame, previous, output.span());
            ASSERT_EQ(output.contents(), expected) << loop.name;
            ASSERT_TRUE(output.guards_intact()) << loop.name;
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Groups, BilinearGroupTest,
    testing::Values(
        // Full groups of eight in 64-byte windows, a tail of four.
        BilinearCase{"atari", {210, 160, 84, 84}, {}, false, false, 8},
        BilinearCase{"atari_cropped", {210, 160, 84, 84}, {34, 16, 8, 8}, false, false, 8},
        BilinearCase{"atari_masked", {210, 160, 84, 84}, {34, 16, 8, 8}, true, false, 8},
        // Eight pixels span more than 64 bytes.
        BilinearCase{"wide", {240, 320, 84, 84}, {}, false, true, 8},
        BilinearCase{"wide_masked", {240, 320, 84, 84}, {8, 4, 6, 2}, true, true, 8},
        // Neighbouring output columns lie further apart than one window.
        BilinearCase{"one_lane", {4, 700, 3, 5}, {}, false, false, 1},
        BilinearCase{"one_lane_masked", {4, 700, 3, 5}, {1, 1, 100, 100}, true, false, 1},
        // Upscaling: neighbours share taps, the last taps clamp.
        BilinearCase{"upscale", {3, 5, 11, 37}, {}, false, false, 8},
        BilinearCase{"upscale_masked", {3, 5, 11, 37}, {1, 0, 1, 1}, true, false, 8},
        BilinearCase{"one_source_column", {6, 1, 4, 9}, {}, false, false, 8},
        // Weights of one half, then of one and three quarters.
        BilinearCase{"halves", {8, 12, 4, 6}, {}, false, false, 6},
        BilinearCase{"quarters", {4, 6, 8, 12}, {}, false, false, 8},
        BilinearCase{"odd_tail", {9, 23, 5, 13}, {}, false, false, 8}),
    [](const testing::TestParamInfo<BilinearCase>& param_info) { return param_info.param.name; });

}  // namespace
}  // namespace etg
