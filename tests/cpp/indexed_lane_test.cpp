// The single-lane palette-indexed lane work: the same bytes as the uncached
// reduction followed by the composition, nothing written outside the lane's
// buffers, and wrong buffer lengths stopped before anything is written.
#include "engine/indexed_lane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/fault.h"
#include "preprocess/compose.h"
#include "preprocess/indexed.h"
#include "support/guarded_buffer.h"

namespace etg {
namespace {

// Builds a one-lane processor. The crop takes 15 rows and 1 column off the 240 by 320 frame, which
// leaves 225 by 319 source pixels, so most output pixels blend fractional overlaps. Only the stack
// depth and the layout differ between callers.
std::unique_ptr<ImageProcessor> make_processor(uint64_t frame_stack, const char* layout) {
  ImageProcessorArgs args;
  args.num_envs = 1;
  args.raw_height = 240;
  args.raw_width = 320;
  args.out_height = 84;
  args.out_width = 84;
  args.out_channels = 1;
  args.crop = {0, 15, 0, 1};
  args.algorithm = "area";
  args.frame_stack = frame_stack;
  args.layout = layout;
  args.num_threads = 1;
  Result<std::unique_ptr<ImageProcessor>> built = build_image_processor(std::move(args));
  EXPECT_TRUE(built.ok());
  return built.take();
}

// Out of line: inlined here, the buffer's constructor trips a false
// stringop-overflow warning of GCC.
[[gnu::noinline]] test::GuardedBuffer lane_buffer(size_t bytes) {
  // The returned temporary is constructed directly in the caller's variable, so the buffer is
  // neither copied nor moved on the way out.
  return test::GuardedBuffer(bytes);
}

// One ring set-up. The head is the value before the call and need not be a valid slot: the suite
// also passes -1 and values past the last slot.
struct Case {
  uint64_t frame_stack;
  const char* layout;
  int64_t head;
};

class IndexedLaneTest : public testing::TestWithParam<Case> {};

TEST_P(IndexedLaneTest, StepAndResetEqualTheReductionThenTheComposition) {
  const Case c = GetParam();
  auto processor = make_processor(c.frame_stack, c.layout);
  // A negative head wraps in the unsigned sum, which is well defined: depth 4 with head -1 gives
  // seed 123. Each case therefore gets repeatable bytes.
  std::mt19937_64 rng(c.frame_stack * 31 + static_cast<uint64_t>(c.head));
  std::vector<uint8_t> frame(kIndexedFrameBytes), palette(kPaletteBytes);
  for (auto& b : frame) b = static_cast<uint8_t>(rng());
  for (auto& b : palette) b = static_cast<uint8_t>(rng());
  const size_t lane_bytes = c.frame_stack * kIndexedOutputBytes;
  test::GuardedBuffer stack = lane_buffer(lane_bytes), output = lane_buffer(lane_bytes);
  // Starts from the buffer's own initial bytes, so the comparison after the step also proves that
  // the slots it should not touch kept their contents.
  std::vector<uint8_t> expected_stack = stack.contents();
  std::vector<uint8_t> expected_output(lane_bytes);
  int64_t head = c.head;
  // These are views, not copies. The new frame bytes and the restored head written further down
  // reach the reset call through this same object.
  const IndexedLaneBuffers buffers{frame, palette, stack.span(), std::span<int64_t>(&head, 1),
                                   output.span()};

  step_indexed_lane_detached(*processor, buffers, kIndexedOutputBytes);
  // The step writes the slot after the head, modulo the depth. Head -1 wraps to 0 and gives slot
  // 0, head 9 with depth 4 gives 10 % 4 = 2, and head 2 with depth 3 returns to slot 0.
  const uint64_t slot = (static_cast<uint64_t>(c.head) + 1) % c.frame_stack;
  preprocess_indexed_frame(processor->plan, frame, palette,
                           std::span(expected_stack).subspan(slot * kIndexedOutputBytes,
                                                             kIndexedOutputBytes));
  compose_stacked_observation(processor->plan, c.frame_stack, processor->layout, expected_stack,
                              slot, expected_output);
  EXPECT_EQ(head, static_cast<int64_t>(slot));
  EXPECT_EQ(stack.contents(), expected_stack);
  EXPECT_EQ(output.contents(), expected_output);

  // New pixels and the old head make the reset prove itself: results left over from the step would
  // no longer match the expected bytes or the expected head of 0.
  for (auto& b : frame) b = static_cast<uint8_t>(rng());
  head = c.head;
  reset_indexed_lane_detached(*processor, buffers, kIndexedOutputBytes);
  preprocess_indexed_frame(processor->plan, frame, palette,
                           std::span(expected_stack).first(kIndexedOutputBytes));
  // A reset fills the whole ring with the first frame, so the expected stack repeats slot 0 in
  // each later slot. With depth 1 the loop does nothing.
  for (uint64_t s = 1; s < c.frame_stack; ++s) {
    std::copy_n(expected_stack.begin(), kIndexedOutputBytes,
                expected_stack.begin() + s * kIndexedOutputBytes);
  }
  compose_stacked_observation(processor->plan, c.frame_stack, processor->layout, expected_stack,
                              0, expected_output);
  EXPECT_EQ(head, 0);
  EXPECT_EQ(stack.contents(), expected_stack);
  EXPECT_EQ(output.contents(), expected_output);
  // Checked once at the end, because damage to a guard by either call would still show here.
  EXPECT_TRUE(stack.guards_intact());
  EXPECT_TRUE(output.guards_intact());
}

// Covers a head of -1, a head beyond the ring, a wrap from the last slot and rings of a single
// slot, with both layouts present.
INSTANTIATE_TEST_SUITE_P(Rings, IndexedLaneTest,
                         testing::Values(Case{4, "hwc", -1}, Case{4, "chw", 9}, Case{1, "hwc", 0},
                                         Case{1, "chw", -1}, Case{3, "hwc", 2}),
                         [](const testing::TestParamInfo<Case>& param) {
                           const Case& c = param.param;
                           // Test names may hold only letters, digits and underscores, so the sign
                           // is spelled out: the first case becomes hwc_stack4_headMinus1.
                           return std::string(c.layout) + "_stack" +
                                  std::to_string(c.frame_stack) + "_head" +
                                  (c.head < 0 ? "Minus" : "") + std::to_string(std::abs(c.head));
                         });

// Both entry points must reject a bad length before touching the stack, the output or the head.
TEST(IndexedLaneFaults, WrongLengthsStopBeforeWriting) {
  auto processor = make_processor(4, "hwc");
  std::vector<uint8_t> frame(kIndexedFrameBytes, 1), palette(kPaletteBytes, 2);
  const size_t lane_bytes = 4 * kIndexedOutputBytes;
  struct Edit {
    const char* name;
    size_t frame, palette, stack, output, head;
    uint64_t frame_bytes;
  };
  // Each row changes exactly one value from a valid call, so a throw can be traced to that one
  // check. The palette is short by a whole colour, not by a stray byte.
  for (const Edit& e : std::vector<Edit>{
           {"short frame", kIndexedFrameBytes - 1, kPaletteBytes, lane_bytes, lane_bytes, 1,
            kIndexedOutputBytes},
           {"short palette", kIndexedFrameBytes, kPaletteBytes - 3, lane_bytes, lane_bytes, 1,
            kIndexedOutputBytes},
           {"short stack", kIndexedFrameBytes, kPaletteBytes, lane_bytes - 1, lane_bytes, 1,
            kIndexedOutputBytes},
           {"short output", kIndexedFrameBytes, kPaletteBytes, lane_bytes, lane_bytes - 1, 1,
            kIndexedOutputBytes},
           {"no head", kIndexedFrameBytes, kPaletteBytes, lane_bytes, lane_bytes, 0,
            kIndexedOutputBytes},
           {"another frame size", kIndexedFrameBytes, kPaletteBytes, lane_bytes, lane_bytes, 1,
            kIndexedOutputBytes / 2}}) {
    SCOPED_TRACE(e.name);
    // Under ASan a write past either buffer would also be reported.
    std::vector<uint8_t> stack(e.stack, 7), output(e.output, 9);
    // A step from here would move the head to 3 and a reset would move it to 0, so a head of 2
    // afterwards shows that neither call wrote it.
    int64_t head = 2;
    const IndexedLaneBuffers buffers{std::span(frame).first(e.frame),
                                     std::span(palette).first(e.palette), stack,
                                     std::span<int64_t>(&head, e.head), output};
    EXPECT_THROW(step_indexed_lane_detached(*processor, buffers, e.frame_bytes), InternalFault);
    EXPECT_THROW(reset_indexed_lane_detached(*processor, buffers, e.frame_bytes), InternalFault);
    EXPECT_EQ(head, 2);
    // The valid frame and palette would produce gray level 2, which differs from both fill values,
    // so a partial write could not hide behind them.
    EXPECT_EQ(stack, std::vector<uint8_t>(e.stack, 7));
    EXPECT_EQ(output, std::vector<uint8_t>(e.output, 9));
  }
}

// Gives the validator a wrong algorithm and wrong shapes at once. The exact message shows that the
// configuration is reported first.
TEST(IndexedLaneChecks, ConfigurationBeforeShapes) {
  auto bilinear = [] {
    ImageProcessorArgs args;
    args.num_envs = 1;
    args.raw_height = 240;
    args.raw_width = 320;
    args.out_height = 84;
    args.out_width = 84;
    args.out_channels = 1;
    args.crop = {0, 0, 0, 0};
    args.algorithm = "bilinear";
    args.frame_stack = 4;
    args.layout = "hwc";
    args.num_threads = 1;
    return build_image_processor(std::move(args)).take();
  }();
  const std::vector<int64_t> wrong{1, 1};
  const Status status = validate_indexed_lane_shapes(*bilinear, wrong, wrong, wrong, wrong, wrong);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message,
            "indexed preprocessing requires 320x240 to 84x84 area-resize grayscale with crop "
            "removal or masking");
}

}  // namespace
}  // namespace etg
