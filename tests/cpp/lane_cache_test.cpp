/*
 * Checks lane slot storage, the splitting of tile masks into copy runs, masked copying and
 * comparison of source frames, and the switch for background prefill. The tile tests take their
 * geometry from a plan built by test::indexed_area_plan, and a mask whose bit t selects tile t.
 * Tile runs are compared with hand-written rectangles, while copying and comparison are checked
 * against covered(), a slow per-pixel reference fed with random masks. Generators have fixed
 * seeds, so a failing round can be repeated.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.h"
#include "preprocess/lane_cache.h"
#include "support/indexed_sequences.h"

namespace etg {
namespace {

using test::Bytes;

bool aligned64(const void* p) { return reinterpret_cast<uintptr_t>(p) % 64 == 0; }

// An empty buffer also passes, so the slot test checks the sizes separately.
bool all_zero(const Bytes& bytes) {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

TEST(LaneSlotsTest, NewSlotsAreZeroedAtTheirFinalSizesAndAligned) {
  // Five lanes of 240x320 frames with 84x84 outputs. The sizes expected below follow from this:
  // 240 * 320 = 76800 source bytes, 256 * 3 = 768 palette bytes and 84 * 84 = 7056 output bytes.
  LaneSlotArray slots = new_lane_slots(240, 320, 84, 84, 5);
  ASSERT_EQ(slots.size(), 5u);
  for (size_t lane = 0; lane < slots.size(); ++lane) {
    SCOPED_TRACE("lane " + std::to_string(lane));
    const LaneSlot& slot = slots[lane];
    EXPECT_EQ(&slot, &slots[0] + lane);  // one contiguous array
    // Both the slot and the cache inside it must start on a 64-byte boundary. Checking several
    // lanes also shows that the slot size keeps the alignment from one element to the next.
    EXPECT_TRUE(aligned64(&slot));
    EXPECT_TRUE(aligned64(&slot.cache));
    const LaneFrameCache& cache = slot.cache;
    EXPECT_EQ(cache.saved_source.size(), 76800u);
    EXPECT_EQ(cache.saved_palette.size(), 768u);
    EXPECT_EQ(cache.saved_output.size(), 7056u);
    EXPECT_TRUE(all_zero(cache.saved_source) && all_zero(cache.saved_palette) &&
                all_zero(cache.saved_output));
    EXPECT_EQ(cache.tile_hashes, TileHashes{});
    // The list starts empty but with its room already reserved, so the first kRecentFrames entries
    // can be added without a reallocation.
    EXPECT_TRUE(cache.recent.empty());
    EXPECT_GE(cache.recent.capacity(), kRecentFrames);
    ASSERT_EQ(cache.background_slots.size(), 256u);
    for (const BackgroundSlot& b : cache.background_slots) {
      EXPECT_TRUE(b.background_output.empty());
      EXPECT_EQ(b.generation, 0u);
      EXPECT_EQ(b.valid_tiles, 0u);
    }
    // OR-ing the fields gives zero exactly when all four are zero, so one expectation covers them.
    EXPECT_EQ(cache.frame_hash | cache.generation | cache.dynamic_mask | cache.recent_victim, 0u);
    for (uint64_t word : cache.packed_palette.words) EXPECT_EQ(word, 0u);
    EXPECT_FALSE(cache.initialised);
    EXPECT_FALSE(cache.tile_mode);
    EXPECT_EQ(cache.last_result, kRebuilt);
  }
}

TEST(LaneSlotsTest, EmptyArraysAndRelease) {
  EXPECT_TRUE(LaneSlotArray().empty());
  // A lane count of zero is valid and gives an empty array rather than a fault.
  EXPECT_TRUE(new_lane_slots(240, 320, 84, 84, 0).empty());
  LaneSlotArray slots = new_lane_slots(240, 320, 84, 84, 2);
  drop_lane_slots(slots);
  EXPECT_TRUE(slots.empty());
  // Indexing is bounds-checked: after the drop even index 0 faults instead of reading released
  // memory.
  EXPECT_THROW(slots[0], InternalFault);
  drop_lane_slots(slots);  // dropping twice is harmless
}

TEST(LaneSlotsTest, OversizedCountsFaultBeforeAllocating) {
  // The largest 64-bit count cannot be multiplied by a slot size above one byte without
  // overflowing. The expected InternalFault, rather than an allocation error, shows that the size
  // arithmetic is checked.
  EXPECT_THROW(new_lane_slots(240, 320, 84, 84, std::numeric_limits<uint64_t>::max()),
               InternalFault);
  // Here the frame size overflows even with a single lane: 2^40 * 2^40 is 2^80, which would wrap
  // to 0 in 64 bits and look like a tiny buffer.
  EXPECT_THROW(new_lane_slots(uint64_t{1} << 40, uint64_t{1} << 40, 84, 84, 1), InternalFault);
}

// ---------------------------------------------------------------------------
// Tile-row runs

struct RunsCase {
  // Becomes the test name suffix, so it must be unique in the suite and use only characters
  // GoogleTest accepts.
  const char* name;
  // Tiles are numbered row by row, seven to a row, so bit 7 is the first tile of the second row
  // and bit 48 the last tile of all. Higher bits select nothing.
  uint64_t mask;
  std::vector<ByteRect> runs;  // in the uncropped geometry
};

class TileRowRunsTest : public ::testing::TestWithParam<RunsCase> {};

TEST_P(TileRowRunsTest, MaximalRunsPerTileRow) {
  const PreprocessPlan plan = test::indexed_area_plan();
  TileRowRuns runs;
  // Only the first count entries of runs are meaningful, so the count is asserted before they are
  // read. Order matters too: runs come by tile row, then from left to right.
  const size_t count = tile_row_runs(plan, GetParam().mask, runs);
  ASSERT_EQ(count, GetParam().runs.size());
  for (size_t i = 0; i < count; ++i) {
    SCOPED_TRACE("run " + std::to_string(i));
    const ByteRect& want = GetParam().runs[i];
    EXPECT_EQ(runs[i].row_begin, want.row_begin);
    EXPECT_EQ(runs[i].row_end, want.row_end);
    EXPECT_EQ(runs[i].col_begin, want.col_begin);
    EXPECT_EQ(runs[i].col_end, want.col_end);
  }
}

// Expected runs when all tiles are selected: one run per tile row, spanning the full 320 columns.
std::vector<ByteRect> full_rows() {
  // Half-open row spans. Each tile covers 12 output rows, or 12 * 240 / 84 = 34.29 source rows,
  // with the bounds rounded outwards. Tile row 1 therefore runs from 34.29 to 68.57 and becomes
  // {34, 69}, sharing source row 34 with the row above.
  constexpr uint64_t kRowSpans[7][2] = {{0, 35},    {34, 69},   {68, 103}, {102, 138},
                                        {137, 172}, {171, 206}, {205, 240}};
  std::vector<ByteRect> rows;
  for (const auto& span : kRowSpans) rows.push_back({span[0], span[1], 0, 320});
  return rows;
}

INSTANTIATE_TEST_SUITE_P(
    Masks, TileRowRunsTest,
    ::testing::Values(
        RunsCase{"NoTile", 0, {}}, RunsCase{"OnlyHighBits", ~kAllTilesMask, {}},
        RunsCase{"AllTiles", kAllTilesMask, full_rows()},
        RunsCase{"AllTilesAndHighBits", ~uint64_t{0}, full_rows()},
        // Tiles 1, 2 join; 4 and 6 stand alone; 48 is the last tile.
        RunsCase{"SplitRuns",
                 (uint64_t{1} << 1) | (uint64_t{1} << 2) | (uint64_t{1} << 4) | (uint64_t{1} << 6) |
                     (uint64_t{1} << 48),
                 {{0, 35, 45, 138}, {0, 35, 182, 229}, {0, 35, 274, 320}, {205, 240, 274, 320}}},
        // A run never continues into the next tile row.
        RunsCase{"RowEndDoesNotWrap",
                 (uint64_t{1} << 6) | (uint64_t{1} << 7),
                 {{0, 35, 274, 320}, {34, 69, 0, 46}}},
        RunsCase{"Alternating",
                 0b1010101,
                 {{0, 35, 0, 46}, {0, 35, 91, 138}, {0, 35, 182, 229}, {0, 35, 274, 320}}}),
    [](const ::testing::TestParamInfo<RunsCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// copy_source_tiles and source_tiles_equal against a per-pixel reference

// Whether raw pixel (y, x) lies in the source rectangle of a tile selected by mask.
bool covered(const PreprocessPlan& plan, uint64_t mask, uint64_t offset) {
  const uint64_t y = offset / plan.raw_width;
  const uint64_t x = offset % plan.raw_width;
  for (size_t t = 0; t < kTileCount; ++t) {
    const FrameTile& tile = plan.tiles[t];
    // Neighbouring rectangles may overlap by a row or column, so a pixel can belong to several
    // tiles; one selected tile is enough to cover it. End bounds are exclusive.
    if (((mask >> t) & 1) && y >= tile.source_row_begin && y < tile.source_row_end &&
        x >= tile.source_col_begin && x < tile.source_col_end) {
      return true;
    }
  }
  return false;
}

// Draws a density from 0 to 10 and sets each bit with that many chances in ten. Density 0 gives an
// empty mask and 10 a full one, so both extremes turn up beside sparse and dense masks. All 64
// bits are drawn, including those that match no tile, which the code under test must ignore as
// covered() does.
uint64_t random_mask(std::mt19937_64& rng) {
  uint64_t mask = 0;
  const uint64_t density = rng() % 11;
  for (size_t t = 0; t < 64; ++t) mask |= uint64_t{rng() % 10 < density} << t;
  return mask;
}

class TileCopyTest : public ::testing::TestWithParam<Crop> {};

TEST_P(TileCopyTest, MaskedCopyTouchesExactlyTheDynamicTiles) {
  const PreprocessPlan plan = test::indexed_area_plan(GetParam());
  std::mt19937_64 rng(17);
  for (int round = 0; round < 12; ++round) {
    const uint64_t mask = random_mask(rng);
    SCOPED_TRACE("mask " + std::to_string(mask));
    const Bytes frame = test::random_bytes(rng, kIndexedFrameBytes);
    // The filler marks bytes that must stay untouched. A copy that strays outside the selected
    // tiles replaces it with random frame data and is counted below.
    Bytes destination(kIndexedFrameBytes, 0xEE);
    copy_source_tiles(plan, frame, destination, mask);
    size_t wrong = 0;
    for (uint64_t i = 0; i < kIndexedFrameBytes; ++i) {
      // Mismatches are summed and checked once per round, so a broken copy gives one failure
      // instead of thousands.
      wrong += destination[i] != (covered(plan, mask, i) ? frame[i] : 0xEE);
    }
    EXPECT_EQ(wrong, 0u);
  }
}

TEST_P(TileCopyTest, TileModeComparisonSeesExactlyTheDynamicTiles) {
  const PreprocessPlan plan = test::indexed_area_plan(GetParam());
  std::mt19937_64 rng(23);
  const Bytes saved = test::random_bytes(rng, kIndexedFrameBytes);
  for (int round = 0; round < 200; ++round) {
    const uint64_t mask = random_mask(rng);
    const uint64_t position = rng() % kIndexedFrameBytes;
    Bytes frame = saved;
    // Flipping one bit makes the frames differ at exactly one known byte.
    frame[position] ^= 1;
    // Tile mode is on and both generations and masks agree, so the pixels alone decide: the frames
    // count as equal unless the changed byte lies in a selected tile.
    EXPECT_EQ(source_tiles_equal(plan, frame, saved, 5, mask, true, 5, mask),
              !covered(plan, mask, position))
        << "mask " << mask << " position " << position;
  }
}

// Expected results come from each plan's own tile rectangles, so a crop can be added here without
// writing new spans by hand.
INSTANTIATE_TEST_SUITE_P(Crops, TileCopyTest,
                         ::testing::Values(Crop{0, 0, 0, 0}, Crop{3, 2, 5, 4}, Crop{12, 12, 8, 8}));

TEST(CopySourceTilesTest, WithoutMaskCopiesWholeFrameOfEqualLength) {
  const PreprocessPlan plan = test::indexed_area_plan();
  std::mt19937_64 rng(1);
  const Bytes frame = test::random_bytes(rng, kIndexedFrameBytes);
  Bytes destination(kIndexedFrameBytes, 0);
  copy_source_tiles(plan, frame, destination, std::nullopt);
  EXPECT_EQ(destination, frame);
  Bytes shorter(kIndexedFrameBytes - 1, 0);
  // Without a mask the two lengths must match; a destination one byte short faults rather than
  // receiving a partial copy.
  EXPECT_THROW(copy_source_tiles(plan, frame, shorter, std::nullopt), InternalFault);
  // A run that leaves the buffer faults instead of writing past it.
  EXPECT_THROW(copy_source_tiles(plan, frame, shorter, uint64_t{1} << 48), InternalFault);
  // The short buffer lacks only its last byte, at row 239 and column 319, which belongs to tile
  // 48. Tile 0 ends at row 34, so copying it still fits: bounds are checked for the runs in use,
  // not for the whole frame.
  EXPECT_NO_THROW(copy_source_tiles(plan, frame, shorter, uint64_t{1} << 0));
}

// One call of source_tiles_equal: the saved_ fields describe the state stored with the earlier
// frame, the call_ fields the new request.
struct EqualCase {
  const char* name;
  bool saved_tile_mode;
  uint64_t saved_generation, saved_mask;
  std::optional<uint64_t> call_mask;
  uint64_t call_generation;
  int64_t changed_byte;  // -1: none; -2: shorter frame
  bool expected;
};

class SourceTilesEqualTest : public ::testing::TestWithParam<EqualCase> {};

constexpr uint64_t kTile0 = 1;
constexpr uint64_t kOffsetInTile0 = 10 * 320 + 10;
// Row 230 and column 300 lie in tile 48, whose span is rows 205 to 239 and columns 274 to 319, and
// well outside tile 0.
constexpr uint64_t kOffsetInTile48 = 230 * 320 + 300;

TEST_P(SourceTilesEqualTest, Decides) {
  const PreprocessPlan plan = test::indexed_area_plan();
  const EqualCase& c = GetParam();
  std::mt19937_64 rng(9);
  const Bytes saved = test::random_bytes(rng, kIndexedFrameBytes);
  Bytes frame = saved;
  // The offset is signed so that negative values can act as markers; the test for >= 0 keeps them
  // from being used as an index.
  if (c.changed_byte >= 0) frame[c.changed_byte] ^= 0x80;
  if (c.changed_byte == -2) frame.pop_back();
  EXPECT_EQ(source_tiles_equal(plan, frame, saved, c.call_generation, c.call_mask,
                               c.saved_tile_mode, c.saved_generation, c.saved_mask),
            c.expected);
}

// In tile mode the generation and the full mask must match before pixels are looked at, so a mask
// differing only in bit 60 is unequal although that bit selects no tile. When the masks agree but
// select no tile, there is nothing to compare and the result is true even for a changed frame.
INSTANTIATE_TEST_SUITE_P(
    Cases, SourceTilesEqualTest,
    ::testing::Values(
        EqualCase{"WholeFrameEqual", false, 0, 0, std::nullopt, 0, -1, true},
        EqualCase{"WholeFrameOneByteDiffers", false, 0, 0, std::nullopt, 0, kOffsetInTile48, false},
        EqualCase{"WholeFrameOtherLength", false, 0, 0, std::nullopt, 0, -2, false},
        // Outside tile mode the call's background plays no part.
        EqualCase{"WholeFrameIgnoresCallMask", false, 0, 0, kTile0, 3, kOffsetInTile48, false},
        EqualCase{"WholeFrameIgnoresCallMaskEqual", false, 0, 0, kTile0, 3, -1, true},
        EqualCase{"TileModeNeedsCallMask", true, 3, kTile0, std::nullopt, 3, -1, false},
        EqualCase{"TileModeOtherGeneration", true, 3, kTile0, kTile0, 4, -1, false},
        EqualCase{"TileModeMaskDiffersInHighBits", true, 3, kTile0, kTile0 | (uint64_t{1} << 60), 3,
                  -1, false},
        EqualCase{"TileModeChangeOutsideDynamicTiles", true, 3, kTile0, kTile0, 3, kOffsetInTile48,
                  true},
        EqualCase{"TileModeChangeInsideDynamicTile", true, 3, kTile0, kTile0, 3, kOffsetInTile0,
                  false},
        EqualCase{"TileModeNoDynamicTileComparesNothing", true, 3, uint64_t{1} << 55,
                  uint64_t{1} << 55, 3, kOffsetInTile0, true},
        EqualCase{"TileModeMaskZero", true, 3, 0, uint64_t{0}, 3, kOffsetInTile0, true}),
    [](const ::testing::TestParamInfo<EqualCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Background prefill switch

TEST(BackgroundPrefillTest, ConcurrentFirstUsersAllSeeTheEnvironmentsValue) {
  // Only the presence of the variable counts: setting it to any value, even an empty one, turns
  // prefill off.
  const bool expected = std::getenv("ENV_TRELKIN_GORSE_DISABLE_BACKGROUND_PREFILL") == nullptr;
  constexpr size_t kThreads = 8;
  // Holds the threads until all eight have arrived, so that their calls overlap as closely as
  // possible.
  std::barrier start(kThreads);
  // Elements are int rather than bool because std::vector<bool> packs its bits, and threads
  // writing neighbouring elements would race. The -1 start value matches neither result, so a slot
  // left unwritten fails the check.
  std::vector<int> seen(kThreads, -1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      start.arrive_and_wait();
      seen[i] = background_prefill_enabled();
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int value : seen) EXPECT_EQ(value, expected);
  EXPECT_EQ(init_background_prefill_flag(), expected);
}

}  // namespace
}  // namespace etg
