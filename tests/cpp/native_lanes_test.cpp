/*
 * Covers the checks and small helpers around native lane calls: geometry, array shapes, seed
 * pairing and addresses first, then status words, diagnostics, the shared error flag and the
 * export of cache results. Validators return a Status, and the tests compare exact message texts
 * as well as success, so rewording a message means changing it here too. Diagnostics are read
 * through the function table of a TestEngine, whose fields set what the engine reports.
 */
#include "engine/native_lanes.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/frame_cache_results.h"
#include "engine/native_reset_batch.h"
#include "engine/native_step_batch.h"
#include "support/native_batch_fixture.h"
#include "support/native_test_engine.h"

namespace etg {
namespace {

using test::TestEngine;

// The geometry test compares this text in full, so it must match the validator's wording character
// for character.
constexpr const char* kGeometryMessage =
    "native batch preprocessing requires 320x240 to 84x84 area-resize grayscale with crop "
    "removal or masking";

// Varies only the properties that the geometry check looks at and keeps the remaining arguments
// fixed. Building must succeed even for geometries that the native path refuses, because that
// refusal is tested separately.
std::unique_ptr<ImageProcessor> processor_with(uint64_t raw_height, uint64_t raw_width,
                                               uint64_t out_size, uint64_t channels,
                                               const char* algorithm) {
  ImageProcessorArgs args;
  args.num_envs = 3;
  args.raw_height = raw_height;
  args.raw_width = raw_width;
  args.out_height = out_size;
  args.out_width = out_size;
  args.out_channels = channels;
  args.crop = {4, 2, 0, 6};
  args.algorithm = algorithm;
  args.frame_stack = 2;
  args.layout = "hwc";
  args.num_threads = 2;
  Result<std::unique_ptr<ImageProcessor>> built = build_image_processor(std::move(args));
  EXPECT_TRUE(built.ok());
  return built.take();
}

TEST(NativeLanes, GeometryMustBeThePaletteIndexedOne) {
  struct Case {
    const char* name;
    uint64_t raw_height, raw_width, out_size, channels;
    const char* algorithm;
    bool ok;
  };
  // The first case is the accepted geometry, and the others depart from it in one respect each.
  // The transposed case has the same number of pixels, so a check on total size alone would let it
  // through.
  for (const Case& c : {Case{"indexed, cropped", 240, 320, 84, 1, "area", true},
                        Case{"bilinear", 240, 320, 84, 1, "bilinear", false},
                        Case{"rgb", 240, 320, 84, 3, "area", false},
                        Case{"transposed", 320, 240, 84, 1, "area", false},
                        Case{"other output", 240, 320, 64, 1, "area", false}}) {
    SCOPED_TRACE(c.name);
    auto processor = processor_with(c.raw_height, c.raw_width, c.out_size, c.channels, c.algorithm);
    const Status status = validate_native_geometry(*processor);
    EXPECT_EQ(status.ok(), c.ok);
    if (!status.ok()) {
      EXPECT_EQ(status.error().kind, ErrorKind::value_error);
      EXPECT_EQ(status.error().message, kGeometryMessage);
    }
  }
}

// The first group holds stack and heads, the second output, frames and palettes. Each group has
// its own message, which tells the caller where to look.
TEST(NativeLanes, StepShapesAreCheckedInTwoGroups) {
  for (const char* layout : {"hwc", "chw"}) {
    SCOPED_TRACE(layout);
    auto processor = test::native_processor(4, 3, layout, 1);
    // The stack has the same shape in both layouts: 4 lanes, 3 stacked frames, 84 rows, 84 columns
    // and 1 channel. Only the output shape depends on the layout.
    const std::vector<int64_t> stack = {4, 3, 84, 84, 1}, heads = {4};
    const std::vector<int64_t> output = std::string(layout) == "hwc"
                                            ? std::vector<int64_t>{4, 84, 84, 3}
                                            : std::vector<int64_t>{4, 3, 84, 84};
    const std::vector<int64_t> frames = {4, 240, 320}, palettes = {4, 256, 3};
    EXPECT_TRUE(validate_native_step_shapes(*processor, stack, heads, output, frames, palettes).ok());
    struct Case {
      std::vector<int64_t> stack, heads, output, frames, palettes;
      const char* message;
    };
    const char* ring = "stack or heads has an invalid shape";
    const char* rest = "output has an invalid shape";
    // The shape that would be right for the other layout. It holds equally many elements, so it is
    // caught only if the dimensions are compared in order.
    const std::vector<int64_t> other_output = std::string(layout) == "hwc"
                                                  ? std::vector<int64_t>{4, 3, 84, 84}
                                                  : std::vector<int64_t>{4, 84, 84, 3};
    // The third case breaks both groups at once and expects the stack message, which pins the
    // order of the checks.
    for (const Case& c : {Case{{4, 3, 84, 84, 3}, heads, output, frames, palettes, ring},
                          Case{stack, {5}, output, frames, palettes, ring},
                          Case{{4, 3, 84, 84, 3}, heads, {1}, frames, palettes, ring},
                          Case{stack, heads, other_output, frames, palettes, rest},
                          Case{stack, heads, output, {4, 320, 240}, palettes, rest},
                          Case{stack, heads, output, frames, {4, 256, 4}, rest}}) {
      const Status status =
          validate_native_step_shapes(*processor, c.stack, c.heads, c.output, c.frames, c.palettes);
      ASSERT_FALSE(status.ok());
      EXPECT_EQ(status.error().message, c.message);
    }
  }
}

TEST(NativeLanes, ResetShapes) {
  auto processor = test::native_processor(4, 3, "chw", 1);
  const std::vector<int64_t> mask = {4}, stack = {4, 3, 84, 84, 1}, heads = {4},
                             output = {4, 3, 84, 84};
  EXPECT_TRUE(validate_native_reset_shapes(*processor, mask, stack, heads, output).ok());
  // One mask entry too many for the 4 lanes; the other three shapes stay valid, so the mask length
  // alone causes the failure.
  const std::vector<int64_t> longer = {5};
  const Status status = validate_native_reset_shapes(*processor, longer, stack, heads, output);
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().message, "native reset arrays have invalid shapes");
}

// Address and seeds must be given together or left out together, and seeds need exactly one entry
// per lane. With 4 lanes, both 3 and 5 seeds are refused.
TEST(NativeLanes, SeedPairing) {
  auto processor = test::native_processor(4, 2, "hwc", 1);
  const std::vector<int64_t> right = {4}, shorter = {3}, longer = {5};
  struct Case {
    bool address;
    std::optional<Shape> seeds;
    bool ok;
  };
  for (const Case& c : {Case{false, std::nullopt, true}, Case{true, Shape(right), true},
                        Case{true, std::nullopt, false}, Case{false, Shape(right), false},
                        Case{true, Shape(shorter), false}, Case{true, Shape(longer), false}}) {
    // The error text is supplied by the caller and must come back unchanged.
    const Status status = validate_seed_pairing(*processor, c.address, c.seeds, "paired text");
    EXPECT_EQ(status.ok(), c.ok);
    if (!status.ok()) {
      EXPECT_EQ(status.error().message, "paired text");
    }
  }
}

TEST(NativeLanes, RequiredAddressOfZeroIsRefused) {
  // Any non-zero number will do for this check: 1 passes although it is no usable pointer, so
  // success says nothing about what the address refers to.
  EXPECT_TRUE(require_native_address(1, "finish_address").ok());
  const Status status = require_native_address(0, "finish_address");
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind, ErrorKind::value_error);
  EXPECT_EQ(status.error().message, "finish_address must not be 0");
}

TEST(NativeLanes, StatusBits) {
  const LaneStatus none{0};
  EXPECT_FALSE(none.terminal() || none.error() || none.frame_unchanged() ||
               none.background_present());
  // Values 1 and 2 are separate bits that both count as terminal; 4 marks an error and 8 an
  // unchanged frame.
  EXPECT_TRUE(LaneStatus{1}.terminal());
  EXPECT_TRUE(LaneStatus{2}.terminal());
  EXPECT_TRUE(LaneStatus{4}.error());
  EXPECT_TRUE(LaneStatus{8}.frame_unchanged());
  // Bits 63 and 20 are set as noise. They must neither leak into the slot number nor switch on one
  // of the other flags.
  const LaneStatus background{test::background_status(255) | (uint64_t{1} << 63) | (1 << 20)};
  EXPECT_TRUE(background.background_present());
  EXPECT_EQ(background.background_slot(), 255u);
  EXPECT_FALSE(background.terminal() || background.error() || background.frame_unchanged());
  // The slot number is the eight bits starting at bit 44, so 0xAB shifted by 44 reads back as
  // 0xAB. Presence is a separate bit: a slot number can be read while background_present() is
  // false, so callers need to test presence first.
  EXPECT_EQ(LaneStatus{uint64_t{0xAB} << 44}.background_slot(), 0xABu);
  EXPECT_FALSE(LaneStatus{uint64_t{0xAB} << 44}.background_present());
}

TEST(NativeLanes, DiagnosticIsTheWrittenBytesUpToTheCapacity) {
  TestEngine engine(1);
  const NativeLaneApi api = engine.step_api();
  EXPECT_EQ(read_native_diagnostic(api), std::nullopt);  // nothing written
  // The engine is offered the full buffer size, which the fake records when its copy function is
  // called.
  EXPECT_EQ(engine.copy_capacity, kNativeDiagnosticBytes);

  // The length is passed explicitly because the text contains a zero byte, where a plain C string
  // would end. The 10 bytes, including the invalid UTF-8 byte 0xFF, must come back unaltered.
  engine.diagnostic = std::string("bad \xff\0tail", 10);
  EXPECT_EQ(read_native_diagnostic(api), engine.diagnostic);

  // A count beyond the text includes the buffer's zero bytes.
  engine.copy_result = 14;
  EXPECT_EQ(read_native_diagnostic(api), engine.diagnostic + std::string(4, '\0'));

  // A count beyond the capacity reads the capacity.
  engine.diagnostic = std::string(3000, 'x');
  // The claimed count exceeds both the text and the buffer. Clamping it to the capacity keeps the
  // read inside the buffer; 3000 characters are enough to fill it, so the result is all 'x'.
  engine.copy_result = 5000;
  EXPECT_EQ(read_native_diagnostic(api), std::string(kNativeDiagnosticBytes, 'x'));
}

TEST(NativeLanes, NullAddressTextNamesTheLowestLane) {
  NativeErrorFlag flag;
  EXPECT_FALSE(flag.is_set());
  EXPECT_EQ(flag.null_address_text(), "");
  // Lanes arrive as 9, 4, 12, with the lowest in the middle, so keeping simply the first or the
  // last report would fail. The function name must come from the same report as the lane number.
  flag.set_by_null_address(NativeFunction::background, 9);
  flag.set_by_null_address(NativeFunction::palette, 4);
  flag.set_by_null_address(NativeFunction::frame, 12);
  EXPECT_TRUE(flag.is_set());
  // A null address sets the flag without counting as an engine report; that needs set_by_status(),
  // which can follow on the same flag.
  EXPECT_FALSE(flag.engine_reported());
  EXPECT_EQ(flag.null_address_text(), "native palette function returned a null address for lane 4");
  flag.set_by_status();
  EXPECT_TRUE(flag.engine_reported());
}

TEST(NativeLanes, FrameCacheResultsOfANewProcessorAreZero) {
  auto processor = test::native_processor(5, 2, "hwc", 1);
  // Filled with 9 so that the zeros expected below must have been written by the call.
  std::vector<uint8_t> results(5, 9);
  read_frame_cache_results(*processor, results);
  EXPECT_EQ(results, std::vector<uint8_t>(5, 0));
  // Other geometries have no lane slots.
  auto rgb = processor_with(96, 80, 40, 3, "area");
  EXPECT_EQ(rgb->lane_slots.size(), 0u);
  // With no lane slots the result array is empty as well, and the call must accept that.
  read_frame_cache_results(*rgb, {});
}

}  // namespace
}  // namespace etg
