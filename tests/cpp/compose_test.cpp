/*
 * Runs compose_stacked_observation on small rings of frames and compares its output with a
 * separate model. The compose helper builds a plan, runs the call into a guarded buffer of exact
 * size and returns the bytes. Those bytes are compared with expected_observation, which places
 * each one by formula, or with bytes written out by hand. The short-region tests skip the helper
 * and call the function themselves, so that they can catch the fault and still inspect the guards.
 */
#include "preprocess/compose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "common/fault.h"
#include "preprocess/plan.h"
#include "support/guarded_buffer.h"

namespace etg {
namespace {

using test::GuardedBuffer;

// The unsigned form of a head of -1. It is a multiple of both 3 and 5, so reducing it modulo
// either before adding 1 would give slot 1, while adding first wraps to slot 0.
constexpr uint64_t kMinusOne = ~uint64_t{0};

// Height and width are passed twice, as source and as output size, so a frame in the ring has
// height * width * channels bytes.
PreprocessPlan frame_plan(uint64_t height, uint64_t width, uint64_t channels) {
  return build_preprocess_plan(height, width, height, width, channels, {}, false, 0, kNearest);
}

// Distinct bytes for every slot, pixel and channel.
std::vector<uint8_t> numbered_stack(uint64_t frame_stack, size_t frame_bytes) {
  std::vector<uint8_t> stack(frame_stack * frame_bytes);
  // 7 is odd, so i * 7 + 1 runs through 256 different bytes before it repeats. The largest stack
  // built here has 5 slots of 2x3x3 bytes, which is 90, so a misplaced byte cannot pass for the
  // right one.
  for (size_t i = 0; i < stack.size(); ++i) stack[i] = static_cast<uint8_t>(i * 7 + 1);
  return stack;
}

// The observation of the given slots, oldest first, by the layout formulas.
std::vector<uint8_t> expected_observation(const std::vector<uint8_t>& stack, uint64_t pixels,
                                          uint64_t channels, const std::vector<uint64_t>& slots,
                                          uint8_t layout) {
  const uint64_t fs = slots.size(), frame_bytes = pixels * channels;
  std::vector<uint8_t> out(fs * frame_bytes);
  for (uint64_t k = 0; k < fs; ++k) {
    for (uint64_t p = 0; p < pixels; ++p) {
      for (uint64_t c = 0; c < channels; ++c) {
        // Slots in the ring keep the channels of a pixel together whatever the output layout is;
        // only the write below depends on the layout.
        const uint8_t byte = stack[slots[k] * frame_bytes + p * channels + c];
        if (layout == kLayoutChw) {
          // One plane per frame and channel. With 6 pixels and 3 channels, frame 1, channel 2,
          // pixel 4 goes to (1 * 3 + 2) * 6 + 4 = 34.
          out[(k * channels + c) * pixels + p] = byte;
        } else {
          // The frames of a pixel lie side by side. With 4 frames of 3 channels, pixel 4, frame 1,
          // channel 2 goes to 4 * 12 + 3 + 2 = 53.
          out[p * (fs * channels) + k * channels + c] = byte;
        }
      }
    }
  }
  return out;
}

std::vector<uint8_t> compose(uint64_t height, uint64_t width, uint64_t channels,
                             uint64_t frame_stack, uint8_t layout,
                             const std::vector<uint8_t>& stack, uint64_t head) {
  const PreprocessPlan plan = frame_plan(height, width, channels);
  // Sized to the exact observation, so one byte too many lands in a guard.
  GuardedBuffer output(frame_stack * height * width * channels);
  compose_stacked_observation(plan, frame_stack, layout, stack, head, output.span());
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a vector.
  EXPECT_TRUE(output.guards_intact());
  return output.contents();
}

struct SlotCase {
  const char* name;
  // head is the newest slot, so the oldest frame is the one after it: with 4 slots and head 2 the
  // order is 3, 0, 1, 2.
  uint64_t frame_stack, head;
  std::vector<uint64_t> slots;  // oldest first
};

using SlotParam = std::tuple<SlotCase, uint8_t, uint64_t>;  // case, layout, channels

// Eight ring cases, two layouts and two channel counts combine to 32 tests.
class SlotOrder : public ::testing::TestWithParam<SlotParam> {};

// The same case appears with four layout and channel pairs, so both go into the name to keep it
// unique, as in fs4_head2_chw_c3.
std::string slot_case_name(const ::testing::TestParamInfo<SlotParam>& param_info) {
  const auto& [c, layout, channels] = param_info.param;
  return std::string(c.name) + (layout == kLayoutChw ? "_chw" : "_hwc") + "_c" +
         std::to_string(channels);
}

TEST_P(SlotOrder, OldestFrameFirst) {
  const auto& [c, layout, channels] = GetParam();
  const uint64_t height = 2, width = 3;
  const std::vector<uint8_t> stack = numbered_stack(c.frame_stack, height * width * channels);
  EXPECT_EQ(compose(height, width, channels, c.frame_stack, layout, stack, c.head),
            expected_observation(stack, height * width, channels, c.slots, layout));
}

// A head of -1 steps to slot 0 because head + 1 wraps at 2^64: for fs 3 and 5
// that differs from ((head mod fs) + 1) mod fs.
INSTANTIATE_TEST_SUITE_P(
    Ring, SlotOrder,
    ::testing::Combine(::testing::Values(SlotCase{"fs4_head2", 4, 2, {3, 0, 1, 2}},
                                         SlotCase{"fs4_head3", 4, 3, {0, 1, 2, 3}},
                                         SlotCase{"fs4_head_minus1", 4, kMinusOne, {0, 1, 2, 3}},
                                         SlotCase{"fs3_head_minus1", 3, kMinusOne, {0, 1, 2}},
                                         SlotCase{"fs5_head_minus1", 5, kMinusOne, {0, 1, 2, 3, 4}},
                                         SlotCase{"fs4_head_beyond_ring", 4, 6, {3, 0, 1, 2}},
                                         SlotCase{"fs1_head0", 1, 0, {0}},
                                         SlotCase{"fs1_head_minus1", 1, kMinusOne, {0}}),
                       ::testing::Values(kLayoutHwc, kLayoutChw),
                       ::testing::Values(uint64_t{1}, uint64_t{3})),
    slot_case_name);

struct LayoutExample {
  const char* name;
  // stack must hold width * channels * frame_stack bytes, as the height is fixed at 1.
  uint64_t width, channels, frame_stack;  // frames of one row
  uint8_t layout;
  uint64_t head;
  std::vector<uint8_t> stack, expected;
};

class LayoutExamples : public ::testing::TestWithParam<LayoutExample> {};

// The expected bytes are literals, so an error shared by the function and the formula model would
// still show. In gray_hwc_head0 slot 1 is the oldest, so pixel 0 gives 3, 1 and pixel 1 gives 4,
// 2.
TEST_P(LayoutExamples, Bytes) {
  const LayoutExample& c = GetParam();
  EXPECT_EQ(compose(1, c.width, c.channels, c.frame_stack, c.layout, c.stack, c.head), c.expected);
}

// Gray ring: slot 0 = (a0, a1) = (1, 2), slot 1 = (b0, b1) = (3, 4).
INSTANTIATE_TEST_SUITE_P(
    Parts, LayoutExamples,
    ::testing::Values(
        LayoutExample{"gray_hwc_head1", 2, 1, 2, kLayoutHwc, 1, {1, 2, 3, 4}, {1, 3, 2, 4}},
        LayoutExample{"gray_hwc_head0", 2, 1, 2, kLayoutHwc, 0, {1, 2, 3, 4}, {3, 1, 4, 2}},
        LayoutExample{"gray_chw_head1", 2, 1, 2, kLayoutChw, 1, {1, 2, 3, 4}, {1, 2, 3, 4}},
        LayoutExample{"gray_chw_head0", 2, 1, 2, kLayoutChw, 0, {1, 2, 3, 4}, {3, 4, 1, 2}},
        LayoutExample{"rgb_chw_one_pixel",
                      1,
                      3,
                      2,
                      kLayoutChw,
                      1,
                      {10, 11, 12, 20, 21, 22},
                      {10, 11, 12, 20, 21, 22}},
        LayoutExample{"rgb_hwc_one_pixel",
                      1,
                      3,
                      2,
                      kLayoutHwc,
                      1,
                      {10, 11, 12, 20, 21, 22},
                      {10, 11, 12, 20, 21, 22}},
        LayoutExample{
            "rgb_hwc_fs1_copies", 2, 3, 1, kLayoutHwc, 0, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        LayoutExample{
            "rgb_chw_fs1_planes", 2, 3, 1, kLayoutChw, 0, {1, 2, 3, 4, 5, 6}, {1, 4, 2, 5, 3, 6}},
        LayoutExample{"rgb_chw_two_pixels",
                      2,
                      3,
                      2,
                      kLayoutChw,
                      0,
                      {1, 2, 3, 4, 5, 6, 11, 12, 13, 14, 15, 16},
                      {11, 14, 12, 15, 13, 16, 1, 4, 2, 5, 3, 6}},
        LayoutExample{"other_layout_codes_are_hwc", 2, 1, 2, 7, 1, {1, 2, 3, 4}, {1, 3, 2, 4}}),
    [](const ::testing::TestParamInfo<LayoutExample>& param_info) {
      return param_info.param.name;
    });

TEST(Compose, RandomRingsMatchTheLayoutFormulas) {
  // The fixed seed gives the same 300 trials on each run, so a failure can be repeated.
  std::mt19937_64 rng(21);
  for (int trial = 0; trial < 300; ++trial) {
    const uint64_t height = rng() % 6 + 1, width = rng() % 6 + 1;
    const uint64_t channels = rng() % 2 ? 3 : 1, fs = rng() % 6 + 1;
    // Three values against two named layouts, so some trials use a code that is neither and must
    // come out as hwc.
    const uint8_t layout = static_cast<uint8_t>(rng() % 3);
    // In the ring, near 2^64 (wrapping), or anywhere.
    const uint64_t pick = rng() % 3;
    const uint64_t head = pick == 0 ? rng() % fs : pick == 1 ? kMinusOne - rng() % 8 : rng();
    SCOPED_TRACE(std::to_string(height) + "x" + std::to_string(width) + "x" +
                 std::to_string(channels) + " fs " + std::to_string(fs) + " layout " +
                 std::to_string(layout) + " head " + std::to_string(head));
    std::vector<uint8_t> stack(fs * height * width * channels);
    for (uint8_t& b : stack) b = static_cast<uint8_t>(rng());
    std::vector<uint64_t> slots;
    // The sum wraps before the modulo, so slots can repeat. With fs 6 and head 2^64 - 3 the slots
    // are 2, 3, 0, 1, 2, 3, and slots 4 and 5 do not appear.
    for (uint64_t k = 0; k < fs; ++k) slots.push_back((head + 1 + k) % fs);
    ASSERT_EQ(compose(height, width, channels, fs, layout, stack, head),
              expected_observation(stack, height * width, channels, slots, layout));
  }
}

using RegionParam = std::tuple<uint8_t, uint64_t, bool>;  // layout, channels, short stack

class ShortRegions : public ::testing::TestWithParam<RegionParam> {};

std::string short_region_name(const ::testing::TestParamInfo<RegionParam>& param_info) {
  const auto [layout, channels, short_stack] = param_info.param;
  return std::string(layout == kLayoutChw ? "chw" : "hwc") + "_c" + std::to_string(channels) +
         (short_stack ? "_short_stack" : "_short_output");
}

TEST_P(ShortRegions, FaultWithoutWritingOutOfRange) {
  // short_stack picks which region lacks its last byte; the other one keeps its full size, so the
  // fault can only come from the short one.
  const auto [layout, channels, short_stack] = GetParam();
  const uint64_t height = 3, width = 4, fs = 4;
  const uint64_t region = fs * height * width * channels;
  const PreprocessPlan plan = frame_plan(height, width, channels);
  // Exactly sized, so a read past the stack's end is also caught by ASan.
  const std::vector<uint8_t> stack(region - (short_stack ? 1 : 0), 9);
  GuardedBuffer output(region - (short_stack ? 0 : 1));
  // The heads put the incomplete last slot at different places in the observation: with 2 it is
  // the oldest frame, with -1 the newest.
  for (uint64_t head : {uint64_t{0}, uint64_t{2}, kMinusOne}) {
    SCOPED_TRACE(head);
    EXPECT_THROW(compose_stacked_observation(plan, fs, layout, stack, head, output.span()),
                 InternalFault);
    // Checked after the throw, since a call that faults must not have written past the output
    // either.
    EXPECT_TRUE(output.guards_intact());
  }
}

INSTANTIATE_TEST_SUITE_P(Ring, ShortRegions,
                         ::testing::Combine(::testing::Values(kLayoutHwc, kLayoutChw),
                                            ::testing::Values(uint64_t{1}, uint64_t{3}),
                                            ::testing::Bool()),
                         short_region_name);

}  // namespace
}  // namespace etg
