/*
 * Builds image processors from an argument record and environment settings, then checks the record
 * they produce, the messages for bad arguments and shapes, and the bytes of the lane work. Most
 * tests start from small_args, change a few fields and go through build_ok. The environment is
 * state shared by the whole process, so the fixture clears the settings around each test, and a
 * test has to set a variable before it builds. Lane tests run the batch and single-lane calls next
 * to a serial ring model and compare heads, rings and observations after each call.
 */
#include "engine/image_processor.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "common/fault.h"
#include "engine/rgb_batch.h"
#include "engine/worker_pool.h"
#include "preprocess/compose.h"
#include "preprocess/rgb_kernels.h"

namespace etg {
namespace {

// A setting used by a test has to be listed here, or its value would leak into the tests that
// follow in the same process.
constexpr const char* kSettings[] = {
    "ENV_TRELKIN_GORSE_POOL_THREADS",
    "ENV_TRELKIN_GORSE_SHARED_TILE_CACHE",
    "ENV_TRELKIN_GORSE_DISABLE_SHARED_TILE_CACHE",
    "ENV_TRELKIN_GORSE_FRAME_SEQUENCE",
    "ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD",
};

// Every test starts and ends with none of the processor's settings present.
class CleanEnvironment : public ::testing::Test {
 protected:
  // Clearing first removes values inherited from the shell; clearing in TearDown also covers tests
  // that leave early through an ASSERT.
  void SetUp() override { clear(); }
  void TearDown() override { clear(); }
  // Static and callable from the tests, because the table-driven ones also clear between rows of a
  // single test.
  static void clear() {
    for (const char* name : kSettings) unsetenv(name);
  }
};

// GoogleTest accepts only letters, digits and underscores in parameter names. "sum beyond 64 bits"
// becomes sum_beyond_64_bits, and case names must still differ after this replacement.
std::string identifier(const char* text) {
  std::string name = text;
  for (char& ch : name) {
    // The cast matters because isalnum is undefined for a negative char.
    if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

// A valid base for the other tests: four lanes of 12x10 RGB, 360 bytes each, reduced to 6x5 gray.
// One lane's ring and its observation each take 6 * 5 * 4 = 120 bytes.
ImageProcessorArgs small_args() {
  ImageProcessorArgs args;
  args.num_envs = 4;
  args.raw_height = 12;
  args.raw_width = 10;
  args.out_height = 6;
  args.out_width = 5;
  args.out_channels = 1;
  args.crop = {0, 0, 0, 0};
  args.algorithm = "area";
  args.frame_stack = 4;
  args.layout = "hwc";
  args.num_threads = 4;
  return args;
}

std::unique_ptr<ImageProcessor> build_ok(ImageProcessorArgs args) {
  auto result = build_image_processor(std::move(args));
  // Records the build error as a test failure and returns null, so callers check the pointer
  // before they use it.
  if (!result) ADD_FAILURE() << result.error().message;
  return result ? result.take() : nullptr;
}

// ---------------------------------------------------------------- construction

struct ConstructionCase {
  const char* name;
  // Changes a copy of small_args. It is a plain function pointer, so the lambdas in the table
  // cannot capture anything.
  void (*edit)(ImageProcessorArgs&);
  const char* message;  // nullptr: succeeds
};

// Two of these add up to 2^64, which wraps to 0, so a crop check on the plain sum would see
// nothing cropped.
constexpr uint64_t kHalf64 = uint64_t{1} << 63;

// Rows named "beats" contain two errors and expect the message of the earlier check. Together they
// fix the order: positive sizes, channels, crop count, remaining pixels, algorithm, layout. Crop
// rows sit at the limit: of 12 rows, 6 + 6 leaves none and 5 + 6 leaves one. The wrapping column
// sum, 2^64 - 1 plus 2, would look like 1.
const ConstructionCase kConstructionCases[] = {
    {"num_envs zero beats out_channels two",
     [](ImageProcessorArgs& a) { a.num_envs = 0, a.out_channels = 2; },
     "dimensions, frame_stack, and num_threads must be positive"},
    {"raw_height zero", [](ImageProcessorArgs& a) { a.raw_height = 0; },
     "dimensions, frame_stack, and num_threads must be positive"},
    {"raw_width zero", [](ImageProcessorArgs& a) { a.raw_width = 0; },
     "dimensions, frame_stack, and num_threads must be positive"},
    {"out_height zero", [](ImageProcessorArgs& a) { a.out_height = 0; },
     "dimensions, frame_stack, and num_threads must be positive"},
    {"out_width zero", [](ImageProcessorArgs& a) { a.out_width = 0; },
     "dimensions, frame_stack, and num_threads must be positive"},
    {"frame_stack zero", [](ImageProcessorArgs& a) { a.frame_stack = 0; },
     "dimensions, frame_stack, and num_threads must be positive"},
    {"num_threads zero beats a bad crop",
     [](ImageProcessorArgs& a) { a.num_threads = 0, a.crop = {0}; },
     "dimensions, frame_stack, and num_threads must be positive"},
    {"out_channels zero", [](ImageProcessorArgs& a) { a.out_channels = 0; },
     "out_channels must be one or three"},
    {"out_channels two beats a bad crop",
     [](ImageProcessorArgs& a) { a.out_channels = 2, a.crop = {0, 0, 0}; },
     "out_channels must be one or three"},
    {"three crop values beat a bad algorithm",
     [](ImageProcessorArgs& a) { a.crop = {0, 0, 0}, a.algorithm = "Area"; },
     "crop must contain top, bottom, left, right"},
    {"five crop values", [](ImageProcessorArgs& a) { a.crop = {0, 0, 0, 0, 0}; },
     "crop must contain top, bottom, left, right"},
    {"rows all cropped beats a bad algorithm",
     [](ImageProcessorArgs& a) { a.crop = {6, 6, 0, 0}, a.algorithm = "x"; },
     "crop must preserve at least one source pixel"},
    {"one row left", [](ImageProcessorArgs& a) { a.crop = {5, 6, 0, 0}; }, nullptr},
    {"columns all cropped", [](ImageProcessorArgs& a) { a.crop = {0, 0, 10, 0}; },
     "crop must preserve at least one source pixel"},
    {"one column left in mask mode",
     [](ImageProcessorArgs& a) { a.crop = {0, 0, 4, 5}, a.mask_crop = true; }, nullptr},
    {"mask mode keeps the rule",
     [](ImageProcessorArgs& a) { a.crop = {0, 0, 5, 5}, a.mask_crop = true; },
     "crop must preserve at least one source pixel"},
    {"sum beyond 64 bits", [](ImageProcessorArgs& a) { a.crop = {kHalf64, kHalf64, 0, 0}; },
     "crop must preserve at least one source pixel"},
    {"wrapping column sum",
     [](ImageProcessorArgs& a) { a.crop = {0, 0, ~uint64_t{0}, 2}; },
     "crop must preserve at least one source pixel"},
    {"algorithm case beats a bad layout",
     [](ImageProcessorArgs& a) { a.algorithm = "Area", a.layout = "HWC"; },
     "algorithm must be 'nearest', 'bilinear', or 'area'"},
    {"algorithm trailing space", [](ImageProcessorArgs& a) { a.algorithm = "area "; },
     "algorithm must be 'nearest', 'bilinear', or 'area'"},
    {"layout case", [](ImageProcessorArgs& a) { a.layout = "HWC"; },
     "layout must be 'hwc' or 'chw'"},
    {"layout empty", [](ImageProcessorArgs& a) { a.layout = ""; },
     "layout must be 'hwc' or 'chw'"},
    {"chw nearest rgb",
     [](ImageProcessorArgs& a) { a.layout = "chw", a.algorithm = "nearest", a.out_channels = 3; },
     nullptr},
    {"bilinear", [](ImageProcessorArgs& a) { a.algorithm = "bilinear"; }, nullptr},
};

// Uses WithParamInterface because CleanEnvironment already derives from Test; TestWithParam would
// add a second Test base.
class ConstructionTest : public CleanEnvironment,
                         public ::testing::WithParamInterface<ConstructionCase> {};

TEST_P(ConstructionTest, ChecksInOrder) {
  const ConstructionCase& c = GetParam();
  ImageProcessorArgs args = small_args();
  // Runs on a fresh copy for each case, so edits do not add up.
  c.edit(args);
  auto result = build_image_processor(std::move(args));
  if (c.message == nullptr) {
    ASSERT_TRUE(result.ok()) << result.error().message;
    return;
  }
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().kind, ErrorKind::value_error);
  EXPECT_EQ(result.error().message, c.message);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConstructionTest, ::testing::ValuesIn(kConstructionCases),
                         [](const auto& test) { return identifier(test.param.name); });

TEST_F(CleanEnvironment, RecordHoldsArgumentsAndDefaults) {
  ImageProcessorArgs args = small_args();
  args.layout = "chw";
  args.frame_stack = 3;
  auto processor = build_ok(std::move(args));
  ASSERT_TRUE(processor);
  EXPECT_EQ(processor->num_envs, 4u);
  EXPECT_EQ(processor->frame_stack, 3u);
  // The layout string is stored as a code, and "chw" becomes 1.
  EXPECT_EQ(processor->layout, 1);
  EXPECT_EQ(processor->async_reset_threshold, 16u);  // above num_envs, still the default
  EXPECT_FALSE(processor->shared_tile_cache);
  EXPECT_FALSE(processor->frame_sequence);
  EXPECT_EQ(processor->plan.out_channels, 1u);
  // A new processor has no remembered call: no actions and output address 0.
  EXPECT_TRUE(processor->discrete_action_memo.last_actions.empty());
  EXPECT_EQ(processor->discrete_action_memo.last_output_address, 0u);
  EXPECT_TRUE(processor->lane_slots.empty());
  EXPECT_TRUE(processor->shared_tile_buckets.empty());
}

// Only the 240x320 to 84x84 geometry has lane caches, whatever the algorithm.
TEST_F(CleanEnvironment, LaneCachesForTheSpecialGeometry) {
  for (const char* algorithm : {"nearest", "bilinear", "area"}) {
    // 85 misses the special geometry by one column, so the empty caches show that the output width
    // has to match exactly.
    for (const uint64_t out_width : {uint64_t{84}, uint64_t{85}}) {
      SCOPED_TRACE(::testing::Message() << algorithm << " width " << out_width);
      ImageProcessorArgs args = small_args();
      args.num_envs = 3;
      args.raw_height = 240;
      args.raw_width = 320;
      args.out_height = 84;
      args.out_width = out_width;
      args.algorithm = algorithm;
      // A crop in force shows that the choice depends on the raw and output sizes and not on what
      // the crop leaves.
      args.crop = {2, 3, 4, 5};
      auto processor = build_ok(std::move(args));
      ASSERT_TRUE(processor);
      const bool special = out_width == 84;
      // One slot per lane, here 3, while the bucket count is 49 and does not follow num_envs.
      EXPECT_EQ(processor->lane_slots.size(), special ? 3u : 0u);
      EXPECT_EQ(processor->shared_tile_buckets.size(), special ? 49u : 0u);
    }
  }
}

TEST_F(CleanEnvironment, ReleaseEmptiesTheRecordAndIsRepeatable) {
  ImageProcessorArgs args = small_args();
  args.raw_height = 240;
  args.raw_width = 320;
  args.out_height = 84;
  args.out_width = 84;
  auto processor = build_ok(std::move(args));
  ASSERT_TRUE(processor);
  // Makes sure there is something to release; otherwise the checks for emptiness below would prove
  // nothing.
  ASSERT_FALSE(processor->lane_slots.empty());
  release_image_processor(*processor);
  EXPECT_EQ(processor->worker_pool, nullptr);
  EXPECT_TRUE(processor->plan.area_taps.empty());
  EXPECT_TRUE(processor->lane_slots.empty());
  EXPECT_TRUE(processor->shared_tile_buckets.empty());
  // The second call meets a null pool and empty vectors and must accept them.
  release_image_processor(*processor);
}

// ---------------------------------------------------------------- settings

struct SwitchCase {
  bool optimized;
  // Null leaves the variable unset, while "" sets it to an empty value; the two have to stay
  // distinct.
  const char* disable;  // nullptr: absent
  const char* enable;
  const char* sequence;
  bool shared_tile_cache;
  bool frame_sequence;
};

// Presence counts, whatever the value: "" and "0" switch on.
const SwitchCase kSwitchCases[] = {
    {false, nullptr, nullptr, nullptr, false, false},
    {false, nullptr, "", "0", true, true},
    {false, "1", nullptr, nullptr, false, false},
    {false, nullptr, nullptr, "", false, true},
    {true, nullptr, nullptr, nullptr, true, true},
    {true, nullptr, nullptr, nullptr, true, true},
    {true, "", nullptr, nullptr, false, true},
    {true, "1", "", nullptr, true, true},
    {true, nullptr, "", nullptr, true, true},
};

// The optimized profile turns both switches on. The disable variable takes the tile cache away
// from the profile but loses to the enable variable, and it leaves the frame sequence alone.
TEST_F(CleanEnvironment, SwitchTruthTable) {
  for (const SwitchCase& c : kSwitchCases) {
    SCOPED_TRACE(::testing::Message() << "optimized " << c.optimized << " disable "
                                      << (c.disable ? c.disable : "-") << " enable "
                                      << (c.enable ? c.enable : "-") << " sequence "
                                      << (c.sequence ? c.sequence : "-"));
    // All rows share one test, so without this a variable set by one row would still be present
    // for the next.
    clear();
    // Tests the pointer and not the text, so an empty string is still exported.
    if (c.disable) setenv("ENV_TRELKIN_GORSE_DISABLE_SHARED_TILE_CACHE", c.disable, 1);
    if (c.enable) setenv("ENV_TRELKIN_GORSE_SHARED_TILE_CACHE", c.enable, 1);
    if (c.sequence) setenv("ENV_TRELKIN_GORSE_FRAME_SEQUENCE", c.sequence, 1);
    ImageProcessorArgs args = small_args();
    args.optimized_profile = c.optimized;
    auto processor = build_ok(std::move(args));
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->shared_tile_cache, c.shared_tile_cache);
    EXPECT_EQ(processor->frame_sequence, c.frame_sequence);
  }
}

TEST_F(CleanEnvironment, AsyncResetThreshold) {
  struct Case {
    const char* value;
    uint64_t num_envs;
    uint64_t expected;
  };
  // A value counts if it is plain decimal, with an optional plus sign, and no larger than
  // num_envs; otherwise the default 16 applies. With 4 lanes "4" is taken and "5" is not. Spaces,
  // a minus sign, a byte that is no digit, or 2^64, which does not fit in 64 bits, also give 16.
  const Case cases[] = {
      {nullptr, 4, 16}, {"0", 4, 0},    {"4", 4, 4},   {"5", 4, 16}, {"+3", 8, 3},
      {" 3", 8, 16},    {"3 ", 8, 16},  {"-1", 8, 16}, {"", 8, 16},  {"007", 8, 7},
      {"\xff", 8, 16},  {"20", 32, 20}, {"18446744073709551616", 32, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(absent)");
    clear();
    if (c.value) setenv("ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD", c.value, 1);
    ImageProcessorArgs args = small_args();
    args.num_envs = c.num_envs;
    auto processor = build_ok(std::move(args));
    ASSERT_TRUE(processor);
    EXPECT_EQ(processor->async_reset_threshold, c.expected);
  }
}

TEST_F(CleanEnvironment, PoolSizeFromSettingAndArguments) {
  // The expected size depends on the machine when no usable setting is given, so it is computed
  // from the real CPU count.
  const uint64_t cpus = available_cpus();
  struct Case {
    const char* value;
    uint64_t num_threads;
    uint64_t num_envs;
    bool optimized;
    uint64_t expected;
  };
  // A positive setting is limited only by num_threads and num_envs: 64 with 128 threads and 32
  // lanes gives 32. Without one, or with "0", "" or "3.0", the size is the smallest of
  // num_threads, num_envs and the CPUs, and the optimized profile also caps it at 4.
  const Case cases[] = {
      {"3", 8, 16, false, 3},
      {"+3", 8, 16, true, 3},
      {"64", 8, 16, false, 8},
      {"64", 128, 32, false, 32},  // not limited by the CPU count
      {"20", 128, 6, true, 6},     // nor by the optimized cap
      {nullptr, 8, 16, false, std::min<uint64_t>(8, cpus)},
      {"0", 8, 16, false, std::min<uint64_t>(8, cpus)},
      {"", 8, 16, false, std::min<uint64_t>(8, cpus)},
      {"3.0", 8, 16, false, std::min<uint64_t>(8, cpus)},
      {nullptr, 8, 16, true, std::min<uint64_t>(4, cpus)},
      {nullptr, 8, 2, false, std::min<uint64_t>(2, cpus)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.value ? c.value : "(absent)") << " threads "
                                      << c.num_threads << " envs " << c.num_envs << " optimized "
                                      << c.optimized);
    clear();
    if (c.value) setenv("ENV_TRELKIN_GORSE_POOL_THREADS", c.value, 1);
    ImageProcessorArgs args = small_args();
    args.num_threads = c.num_threads;
    args.num_envs = c.num_envs;
    args.optimized_profile = c.optimized;
    auto processor = build_ok(std::move(args));
    ASSERT_TRUE(processor);
    EXPECT_EQ(worker_count(*processor->worker_pool), c.expected);
  }
}

TEST_F(CleanEnvironment, SettingsAreReadAtEveryConstruction) {
  setenv("ENV_TRELKIN_GORSE_FRAME_SEQUENCE", "", 1);
  setenv("ENV_TRELKIN_GORSE_POOL_THREADS", "1", 1);
  auto first = build_ok(small_args());
  // Changes the environment while the first processor is alive; its record and pool must keep what
  // they were built with.
  clear();
  setenv("ENV_TRELKIN_GORSE_POOL_THREADS", "2", 1);
  auto second = build_ok(small_args());
  ASSERT_TRUE(first && second);
  EXPECT_TRUE(first->frame_sequence);
  EXPECT_FALSE(second->frame_sequence);
  EXPECT_EQ(worker_count(*first->worker_pool), 1u);
  // The second setting is below both num_threads and num_envs, which are 4, so it is used as
  // given.
  EXPECT_EQ(worker_count(*second->worker_pool), 2u);
}

// ---------------------------------------------------------------- shape checks

using Dims = std::vector<int64_t>;

struct ShapeCase {
  const char* name;
  // Listed in the order in which they are checked; previous is checked last.
  Dims current, stack, heads, output;
  std::optional<Dims> previous;
  const char* message;  // nullptr: passes
};

// num_envs 4, 12x10 -> 6x5x1, frame_stack 4, hwc.
const Dims kCurrent = {4, 12, 10, 3};
// Lanes, slots, height, width, channels.
const Dims kStack = {4, 4, 6, 5, 1};
const Dims kHeads = {4};
// In hwc the last dimension is frame_stack * out_channels, here 4 * 1.
const Dims kOutput = {4, 6, 5, 4};

// Several rows have more than one wrong shape and expect the message for the first. In "current
// first" all five are wrong and only current is reported.
const ShapeCase kShapeCases[] = {
    {"all good", kCurrent, kStack, kHeads, kOutput, kCurrent, nullptr},
    {"no previous", kCurrent, kStack, kHeads, kOutput, std::nullopt, nullptr},
    {"current first", {4, 12, 10, 4}, {4, 4, 6, 5}, {3}, {1}, Dims{1}, "current must have shape [4, 12, 10, 3]"},
    {"current rank", {12, 10, 3}, kStack, kHeads, kOutput, std::nullopt, "current must have shape [4, 12, 10, 3]"},
    {"stack before heads", kCurrent, {4, 4, 6, 5, 3}, {3}, kOutput, std::nullopt, "stack must have shape [4, 4, 6, 5, 1]"},
    {"heads", kCurrent, kStack, {4, 1}, kOutput, std::nullopt, "heads must have shape (4,)"},
    {"output chw shape on hwc", kCurrent, kStack, kHeads, {4, 4, 6, 5}, Dims{0}, "output must have shape [4, 6, 5, 4]"},
    {"previous last", kCurrent, kStack, kHeads, kOutput, Dims{4, 12, 10, 1}, "previous must have shape [4, 12, 10, 3]"},
};

class ShapeCheckTest : public CleanEnvironment, public ::testing::WithParamInterface<ShapeCase> {};

TEST_P(ShapeCheckTest, FirstMismatchWins) {
  auto processor = build_ok(small_args());
  ASSERT_TRUE(processor);
  const ShapeCase& c = GetParam();
  // Stays empty when the case has no previous frame, and then no shape is checked for it.
  std::optional<Shape> previous;
  if (c.previous) previous = Shape(*c.previous);
  const Status status = validate_batch_shapes(*processor, c.current, c.stack, c.heads, c.output,
                                              previous);
  if (c.message == nullptr) {
    EXPECT_TRUE(status.ok()) << status.error().message;
  } else {
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::value_error);
    EXPECT_EQ(status.error().message, c.message);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, ShapeCheckTest, ::testing::ValuesIn(kShapeCases),
                         [](const auto& test) { return identifier(test.param.name); });

TEST_F(CleanEnvironment, ChwOutputShapeAndOtherMessages) {
  ImageProcessorArgs args = small_args();
  args.layout = "chw";
  args.out_channels = 3;
  auto processor = build_ok(std::move(args));
  ASSERT_TRUE(processor);
  // Slots in the ring keep channels last even when the observation is chw, so this shape does not
  // depend on the layout.
  const Dims stack = {4, 4, 6, 5, 3};
  EXPECT_TRUE(validate_batch_shapes(*processor, kCurrent, stack, kHeads, Dims{4, 12, 6, 5},
                                    std::nullopt)
                  .ok());
  // The hwc arrangement of the same 12 channels is refused, although it has the same number of
  // elements.
  EXPECT_EQ(validate_batch_shapes(*processor, kCurrent, stack, kHeads, Dims{4, 6, 5, 12},
                                  std::nullopt)
                .error()
                .message,
            "output must have shape [4, 12, 6, 5]");

  const Dims frame = {12, 10, 3};
  const Dims bad = {12, 10, 4};
  const std::vector<Shape> four = {frame, frame, frame, frame};
  const std::vector<Shape> three = {frame, frame, frame};
  // The count is right but one frame is not; the message is the same as for a wrong count.
  const std::vector<Shape> one_bad = {frame, frame, bad, frame};
  EXPECT_TRUE(validate_frame_list(*processor, "current", four).ok());
  EXPECT_EQ(validate_frame_list(*processor, "current", three).error().message,
            "current must contain 4 frames with shape [12, 10, 3]");
  EXPECT_EQ(validate_frame_list(*processor, "previous", one_bad).error().message,
            "previous must contain 4 frames with shape [12, 10, 3]");

  EXPECT_TRUE(validate_reset_mask(*processor, Dims{4}).ok());
  EXPECT_EQ(validate_reset_mask(*processor, Dims{5}).error().message,
            "reset_mask must have shape (4,)");
  // A mask with the right first dimension but a second one is refused, so the rank counts as well.
  EXPECT_EQ(validate_reset_mask(*processor, Dims{4, 1}).error().message,
            "reset_mask must have shape (4,)");

  EXPECT_TRUE(
      validate_lane_step_shapes(*processor, frame, Dims{4, 6, 5, 3}, Dims{1}, Dims{12, 6, 5})
          .ok());
  // The stack is wrong too, with 1 channel instead of 3, but current is checked first.
  EXPECT_EQ(validate_lane_step_shapes(*processor, bad, Dims{4, 6, 5, 1}, Dims{1}, Dims{12, 6, 5})
                .error()
                .message,
            "current must have shape [12, 10, 3]");
  // Stack, head and output are all wrong here; the stack is reported, so it comes before the other
  // two.
  EXPECT_EQ(validate_lane_step_shapes(*processor, frame, Dims{4, 6, 5, 1}, Dims{2}, Dims{1})
                .error()
                .message,
            "stack must have shape [4, 6, 5, 3]");
  // An empty shape is no substitute for (1,), and the head is reported before the bad output.
  EXPECT_EQ(validate_lane_step_shapes(*processor, frame, Dims{4, 6, 5, 3}, Dims{}, Dims{1})
                .error()
                .message,
            "head must have shape (1,)");
  EXPECT_EQ(validate_lane_step_shapes(*processor, frame, Dims{4, 6, 5, 3}, Dims{1},
                                      Dims{6, 5, 12})
                .error()
                .message,
            "output must have shape [12, 6, 5]");

  EXPECT_TRUE(
      validate_lane_repeat_shapes(*processor, Dims{4, 6, 5, 3}, Dims{1}, Dims{12, 6, 5}).ok());
  // The repeat form has one message for both stack and head, without the expected shape.
  EXPECT_EQ(validate_lane_repeat_shapes(*processor, Dims{4, 6, 5, 3}, Dims{2}, Dims{1})
                .error()
                .message,
            "stack or head has an invalid shape");
  EXPECT_EQ(validate_lane_repeat_shapes(*processor, Dims{3, 6, 5, 3}, Dims{1}, Dims{12, 6, 5})
                .error()
                .message,
            "stack or head has an invalid shape");
  EXPECT_EQ(validate_lane_repeat_shapes(*processor, Dims{4, 6, 5, 3}, Dims{1}, Dims{6, 5, 12})
                .error()
                .message,
            "output has an invalid shape");
}

// ---------------------------------------------------------------- lane work

// Slot of frame k is (head + 1 + k) mod frame_stack, the sum wrapping at 2^64.
std::vector<uint8_t> reference_observation(const std::vector<uint8_t>& ring, uint64_t frame_stack,
                                           uint64_t pixels, uint64_t channels, bool chw,
                                           uint64_t head) {
  const uint64_t frame = pixels * channels;
  std::vector<uint8_t> out(frame_stack * frame);
  for (uint64_t k = 0; k < frame_stack; ++k) {
    // Starts after the newest slot and ends on it: with 3 slots and head 1 the frames come from
    // slots 2, 0, 1.
    const uint64_t slot = (head + 1 + k) % frame_stack;
    for (uint64_t p = 0; p < pixels; ++p) {
      for (uint64_t c = 0; c < channels; ++c) {
        const uint8_t value = ring[slot * frame + p * channels + c];
        if (chw) {
          // With 30 pixels and 3 channels, frame 1, channel 0, pixel 2 goes to 3 * 30 + 2 = 92.
          out[(k * channels + c) * pixels + p] = value;
        } else {
          // The same byte with 4 frames goes to 2 * 12 + 3 + 0 = 27.
          out[p * frame_stack * channels + k * channels + c] = value;
        }
      }
    }
  }
  return out;
}

// Buffers with guard bytes behind them, to catch writes past a region.
struct Guarded {
  static constexpr size_t kGuard = 32;
  static constexpr uint8_t kFill = 0xA5;
  std::vector<uint8_t> bytes;
  size_t size;
  // The region starts with the fill value as well, so bytes that a call leaves unwritten read as
  // 0xA5.
  explicit Guarded(size_t n) : bytes(n + kGuard, kFill), size(n) {}
  // Covers only the region, so the code under test is not given the guard bytes as part of its
  // length.
  MutBytes span() { return {bytes.data(), size}; }
  // Returns a copy, so later calls do not change what was taken.
  std::vector<uint8_t> body() const { return {bytes.begin(), bytes.begin() + size}; }
  bool guard_intact() const {
    for (size_t i = size; i < bytes.size(); ++i) {
      if (bytes[i] != kFill) return false;
    }
    return true;
  }
};

struct LaneCase {
  uint64_t channels;
  uint64_t frame_stack;
  const char* layout;
  const char* algorithm;
};

class LaneWorkTest : public CleanEnvironment, public ::testing::WithParamInterface<LaneCase> {
 protected:
  std::unique_ptr<ImageProcessor> build(uint64_t threads) {
    ImageProcessorArgs args = small_args();
    args.num_envs = kLanes;
    args.out_channels = GetParam().channels;
    args.frame_stack = GetParam().frame_stack;
    args.layout = GetParam().layout;
    args.algorithm = GetParam().algorithm;
    // Leaves 9 of the 12 rows and 9 of the 10 columns, so the lane work is tested with a crop and
    // with a source that is no whole multiple of the output.
    args.crop = {1, 2, 0, 1};
    args.num_threads = threads;
    return build_ok(std::move(args));
  }
  // Seven lanes cannot be divided evenly among four workers.
  static constexpr uint64_t kLanes = 7;
};

// Takes the generator by reference, so each call continues the sequence and returns new bytes.
std::vector<uint8_t> random_bytes(std::mt19937_64& rng, size_t n) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// A seeded sequence of batch steps and resets through the pool, compared lane
// by lane with a serial model of the ring built from the kernel and the
// composition formula.
TEST_P(LaneWorkTest, BatchCallsMatchSerialModel) {
  auto processor = build(4);
  ASSERT_TRUE(processor);
  const PreprocessPlan& plan = processor->plan;
  const LaneCase& lc = GetParam();
  const bool chw = std::string(lc.layout) == "chw";
  const uint64_t fs = lc.frame_stack;
  const uint64_t pixels = plan.out_height * plan.out_width;
  const uint64_t frame = pixels * lc.channels;
  const uint64_t lane = frame * fs;
  const uint64_t source = plan.raw_height * plan.raw_width * 3;

  // The seed depends on the configuration, so the cases see different data but each one repeats
  // exactly.
  std::mt19937_64 rng(1234 + lc.channels * 10 + fs);
  Guarded stack(kLanes * lane);
  Guarded output(kLanes * lane);
  // Some heads lie outside the ring on purpose. A step goes to (head + 1) mod fs on the unsigned
  // value: -1 gives slot 0, and with 4 slots -2 gives 3 and 7 gives 0.
  std::vector<int64_t> heads = {-1, -2, 7, static_cast<int64_t>(fs) - 1, 0, 5, 1};
  std::vector<std::vector<uint8_t>> model_rings(kLanes);
  for (uint64_t i = 0; i < kLanes; ++i) {
    auto ring = random_bytes(rng, lane);
    // Ring and model start from the same bytes, so slots that have not been written yet can be
    // compared too.
    std::memcpy(stack.span().data() + i * lane, ring.data(), lane);
    model_rings[i] = ring;
  }
  std::vector<int64_t> model_heads = heads;

  for (int call = 0; call < 12; ++call) {
    SCOPED_TRACE(call);
    const auto current = random_bytes(rng, kLanes * source);
    const auto previous = random_bytes(rng, kLanes * source);
    // Twelve calls reach each kind three times. Resets fall on calls 3, 7 and 11; 3 and 11 use the
    // contiguous form and 7 the list of frames.
    const int kind = call % 4;  // step, step with previous, frames step, reset
    std::vector<uint8_t> mask(kLanes);
    // Gives 0, 1 and 2, so the mask also has selecting bytes other than 1.
    for (auto& m : mask) m = static_cast<uint8_t>(rng() % 3);  // non-zero bytes select
    // Refers to heads and the guarded regions without copying them, so the updates made by a job
    // can be read back after it.
    const BatchBuffers buffers{heads, stack.span(), output.span()};
    std::vector<ConstBytes> frames;
    // Each entry points into current, so the list form and the contiguous form see the same
    // pixels.
    for (uint64_t i = 0; i < kLanes; ++i) frames.emplace_back(current.data() + i * source, source);
    std::vector<ConstBytes> previous_frames;
    for (uint64_t i = 0; i < kLanes; ++i) {
      previous_frames.emplace_back(previous.data() + i * source, source);
    }
    if (kind == 0) run_step_job(*processor, current, std::nullopt, buffers);
    if (kind == 1) run_step_job(*processor, current, ConstBytes(previous), buffers);
    if (kind == 2) run_step_frames_job(*processor, frames, std::span<const ConstBytes>(previous_frames), buffers);
    if (kind == 3 && call % 8 == 3) run_reset_job(*processor, current, mask, buffers);
    if (kind == 3 && call % 8 == 7) run_reset_frames_job(*processor, frames, mask, buffers);

    for (uint64_t i = 0; i < kLanes; ++i) {
      SCOPED_TRACE(i);
      auto& ring = model_rings[i];
      std::optional<ConstBytes> prev;
      // Also set for resets, but the reset branch below passes no previous frame.
      if (kind != 0) prev = previous_frames[i];
      if (kind < 3) {
        // The cast comes before the addition so that a negative head wraps as in the processor; a
        // signed remainder could be negative.
        const uint64_t next = (static_cast<uint64_t>(model_heads[i]) + 1) % fs;
        preprocess_rgb_frame(plan, frames[i], prev, MutBytes(ring.data() + next * frame, frame));
        model_heads[i] = static_cast<int64_t>(next);
      } else if (mask[i] != 0) {
        // A reset processes the frame once, copies it to each slot and sets the head to 0, so no
        // earlier frame is left in the ring.
        std::vector<uint8_t> fresh(frame);
        preprocess_rgb_frame(plan, frames[i], std::nullopt, fresh);
        for (uint64_t s = 0; s < fs; ++s) std::memcpy(ring.data() + s * frame, fresh.data(), frame);
        model_heads[i] = 0;
      }
      ASSERT_EQ(heads[i], model_heads[i]);
      const auto body = stack.body();
      // Compares the lane's whole ring and not just the new slot, so a frame written to a wrong
      // slot is found.
      ASSERT_EQ(std::vector<uint8_t>(body.begin() + i * lane, body.begin() + (i + 1) * lane), ring);
      // Lanes the mask skips are compared as well; their observation has to go on matching their
      // unchanged ring.
      const auto expected = reference_observation(ring, fs, pixels, lc.channels, chw,
                                                  static_cast<uint64_t>(model_heads[i]));
      const auto out = output.body();
      ASSERT_EQ(std::vector<uint8_t>(out.begin() + i * lane, out.begin() + (i + 1) * lane),
                expected);
    }
    ASSERT_TRUE(stack.guard_intact());
    ASSERT_TRUE(output.guard_intact());
  }
}

// The lanes are independent, so one worker and many give the same bytes.
TEST_P(LaneWorkTest, OneWorkerAndManyAgree) {
  auto one = build(1);
  // Without the setting the pool would be limited by the CPU count. The value 8 is cut to the 7
  // lanes, and TearDown removes it again.
  setenv("ENV_TRELKIN_GORSE_POOL_THREADS", "8", 1);  // as many workers as lanes, whatever the CPUs
  auto many = build(8);
  ASSERT_TRUE(one && many);
  ASSERT_EQ(worker_count(*many->worker_pool), kLanes);
  const PreprocessPlan& plan = one->plan;
  const uint64_t lane = plan.out_height * plan.out_width * plan.out_channels * one->frame_stack;
  const uint64_t source = plan.raw_height * plan.raw_width * 3;
  std::mt19937_64 rng(99);
  std::vector<uint8_t> stack_a(kLanes * lane, 0), stack_b(kLanes * lane, 0);
  std::vector<uint8_t> out_a(kLanes * lane), out_b(kLanes * lane);
  std::vector<int64_t> heads_a(kLanes, 3), heads_b(kLanes, 3);
  for (int call = 0; call < 6; ++call) {
    const auto current = random_bytes(rng, kLanes * source);
    const auto previous = random_bytes(rng, kLanes * source);
    // Full-range bytes, so about one in 256 is zero and nearly all lanes are reset.
    const auto mask = random_bytes(rng, kLanes);
    for (auto* p : {one.get(), many.get()}) {
      // Each processor works on its own heads, stack and output with the same input, so
      // differences can only come from how the work is run.
      const bool a = p == one.get();
      const BatchBuffers buffers{a ? heads_a : heads_b, a ? stack_a : stack_b, a ? out_a : out_b};
      // Calls 2 and 5 are resets, so a step follows a reset at least once.
      if (call % 3 == 2) {
        run_reset_job(*p, current, mask, buffers);
      } else {
        run_step_job(*p, current, ConstBytes(previous), buffers);
      }
    }
    ASSERT_EQ(heads_a, heads_b);
    ASSERT_EQ(stack_a, stack_b);
    ASSERT_EQ(out_a, out_b);
  }
}

// The single-lane forms on the calling thread match the batch forms of one lane.
TEST_P(LaneWorkTest, SingleLaneMatchesBatchLane) {
  auto processor = build(2);
  ASSERT_TRUE(processor);
  const PreprocessPlan& plan = processor->plan;
  const uint64_t fs = processor->frame_stack;
  const uint64_t frame = plan.out_height * plan.out_width * plan.out_channels;
  const uint64_t lane = frame * fs;
  const uint64_t source = plan.raw_height * plan.raw_width * 3;
  std::mt19937_64 rng(7);
  Guarded ring(lane);
  Guarded observation(lane);
  // The model is carried through all the starts below, as the ring is, so each start runs on what
  // the one before it left.
  std::vector<uint8_t> model = random_bytes(rng, lane);
  std::memcpy(ring.span().data(), model.data(), lane);
  for (const int64_t start : {int64_t{-1}, int64_t{-2}, int64_t{7}, static_cast<int64_t>(fs) - 1}) {
    SCOPED_TRACE(start);
    std::vector<int64_t> head = {start};
    const auto current = random_bytes(rng, source);
    step_lane_detached(*processor, current, ring.span(), head, observation.span());
    // head + 1 on the unsigned value; a start of -1 gives slot 0, and so does fs - 1.
    const uint64_t next = (static_cast<uint64_t>(start) + 1) % fs;
    preprocess_rgb_frame(plan, current, std::nullopt, MutBytes(model.data() + next * frame, frame));
    EXPECT_EQ(head[0], static_cast<int64_t>(next));
    EXPECT_EQ(ring.body(), model);
    const bool chw = processor->layout == kLayoutChw;
    EXPECT_EQ(observation.body(), reference_observation(model, fs, plan.out_height * plan.out_width,
                                                        plan.out_channels, chw, next));

    // Repeat: slot next is copied into the following slot.
    ASSERT_TRUE(repeat_last_lane_detached(*processor, ring.span(), head, observation.span()).ok());
    const uint64_t after = (next + 1) % fs;
    // memmove because with a frame_stack of 1 both slots are the same and the ranges overlap
    // completely, which memcpy does not allow.
    std::memmove(model.data() + after * frame, model.data() + next * frame, frame);
    EXPECT_EQ(head[0], static_cast<int64_t>(after));
    EXPECT_EQ(ring.body(), model);
    EXPECT_EQ(observation.body(), reference_observation(model, fs, plan.out_height * plan.out_width,
                                                        plan.out_channels, chw, after));
    EXPECT_TRUE(ring.guard_intact());
    EXPECT_TRUE(observation.guard_intact());
  }
}

INSTANTIATE_TEST_SUITE_P(Configs, LaneWorkTest,
                         ::testing::Values(LaneCase{1, 4, "hwc", "area"},
                                           LaneCase{3, 4, "chw", "bilinear"},
                                           LaneCase{3, 1, "hwc", "nearest"},
                                           LaneCase{1, 1, "chw", "area"},
                                           LaneCase{3, 3, "hwc", "area"}),
                         [](const auto& test) {
                           const LaneCase& c = test.param;
                           // Joins all four fields, as in hwc_c1_fs4_area, because no single field
                           // tells the five configurations apart.
                           return std::string(c.layout) + "_c" +
                                  std::to_string(c.channels) + "_fs" +
                                  std::to_string(c.frame_stack) + "_" + c.algorithm;
                         });

TEST_F(CleanEnvironment, RepeatRefusesHeadOutsideRingAndWritesNothing) {
  auto processor = build_ok(small_args());  // frame_stack 4
  ASSERT_TRUE(processor);
  const uint64_t lane = 6 * 5 * 4;
  // A step wraps such heads, but a repeat reads the slot the head names, so it must already be in
  // the ring. 4 is the first value past the end.
  for (const int64_t bad : {int64_t{4}, int64_t{-1}, int64_t{100}}) {
    SCOPED_TRACE(bad);
    // Ring and observation have different fill values, so a copy from one to the other would show.
    std::vector<uint8_t> ring(lane, 3), observation(lane, 9);
    std::vector<int64_t> head = {bad};
    const Status status = repeat_last_lane_detached(*processor, ring, head, observation);
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind, ErrorKind::value_error);
    EXPECT_EQ(status.error().message, "head must be in [0, frame_stack)");
    EXPECT_EQ(head[0], bad);
    EXPECT_EQ(ring, std::vector<uint8_t>(lane, 3));
    EXPECT_EQ(observation, std::vector<uint8_t>(lane, 9));
  }
}

TEST_F(CleanEnvironment, ShortRegionsAreInternalFaults) {
  auto processor = build_ok(small_args());
  ASSERT_TRUE(processor);
  const uint64_t lane = 6 * 5 * 4;
  // The stack has 479 bytes instead of 480, so only the last lane is incomplete, yet the whole
  // call must fault.
  std::vector<uint8_t> current(4 * 12 * 10 * 3), stack(4 * lane - 1), output(4 * lane);
  std::vector<int64_t> heads(4, 0);
  EXPECT_THROW(run_step_job(*processor, current, std::nullopt, {heads, stack, output}),
               InternalFault);
  // The same for a single lane: 119 bytes where four 30-byte slots need 120.
  std::vector<uint8_t> ring(lane - 1), observation(lane);
  std::vector<int64_t> head = {0};
  // 360 bytes is exactly one 12x10 RGB frame, so the input is complete and the short ring is what
  // faults.
  EXPECT_THROW(step_lane_detached(*processor, ConstBytes(current).first(360), ring, head,
                                  observation),
               InternalFault);
  // The fault has to come before the head moves on; otherwise it would point to a frame that was
  // not stored.
  EXPECT_EQ(head[0], 0);
}

}  // namespace
}  // namespace etg
