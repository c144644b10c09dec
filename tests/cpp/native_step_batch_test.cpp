/*
 * Runs run_native_step_batch against a scripted engine and compares the outcome with reductions
 * made without the lane cache. A batch calls start once on the calling thread; pool threads then
 * take each lane through finish, frame, palette and, where they apply, background and reset_start
 * before its ring moves on by one slot. Tests script the lane statuses, copy the arrays, run, and
 * check the call log, the arrays and the batch state. The state is new for each call, while the
 * processor's lane caches carry over from one call to the next. The last test shares one processor
 * among several calling threads.
 */
#include "engine/native_step_batch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/fault.h"
#include "engine/frame_cache_results.h"
#include "support/indexed_sequences.h"
#include "support/native_batch_fixture.h"
#include "support/native_test_engine.h"

namespace etg {
namespace {

using test::Bytes;
using test::NativeArrays;
using test::TestEngine;
using test::kErrorBit;
using test::kFrameUnchangedBit;
using test::kTerminalBit;

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
// Sanitizer builds run fewer rounds and steps, and the sequence test then drops the outcome checks
// that need a long run.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// One step batch over the engine's current script.
struct StepRun : test::NativeBatchSetup {
  StepRun(uint64_t lanes, uint64_t frame_stack, const char* layout = "hwc", uint64_t threads = 4)
      : NativeBatchSetup(lanes, frame_stack, layout, threads, lanes * 31 + frame_stack) {}

  // Runs the batch; the state of the call is kept for inspection.
  void run(bool background = true, bool reset_start = true, bool with_seeds = true) {
    // The error flag, the terminal flag and the count of finished lanes start afresh here, so what
    // a test reads afterwards belongs to the latest run alone.
    state = std::make_unique<NativeStepBatchState>(processor->num_envs);
    const NativeLaneApi api = engine.step_api(background, reset_start);
    const NativeStepBuffers buffers = arrays.step_buffers(with_seeds);
    run_native_step_batch(*processor, api, buffers, *state);
  }

  // Lane i's slot new_head holds expected, its head is new_head, and its
  // observation is composed from its ring.
  void expect_advanced(uint64_t lane, uint64_t new_head, const Bytes& expected) const {
    SCOPED_TRACE("lane " + std::to_string(lane));
    EXPECT_EQ(arrays.heads[lane], static_cast<int64_t>(new_head));
    // Only the slot at new_head is compared with expected. The observation check below takes the
    // other slots as it finds them, so a test that cares about older slots must compare them
    // itself.
    EXPECT_TRUE(arrays.slot(lane, new_head) == expected);
    EXPECT_TRUE(arrays.observation(lane) ==
                test::reference_observation(arrays.ring(lane), processor->frame_stack, new_head,
                                            processor->layout));
  }

  // Reduces the frame the engine holds now, not the one it held during the run. A test that
  // changes the frames afterwards has to save this result first.
  Bytes gray(uint64_t lane) const {
    return test::uncached_gray(processor->plan, engine.lanes[lane].frame,
                               engine.lanes[lane].palette);
  }

  std::unique_ptr<NativeStepBatchState> state;
};

// A snapshot of the regions a lane owns.
struct LaneRegions {
  Bytes ring, observation, terminal_frame, terminal_palette;
  int64_t head;
  // Compares every member, so a stray write to the terminal copies counts just as much as one to
  // the ring or the head.
  bool operator==(const LaneRegions&) const = default;
};

LaneRegions regions(const NativeArrays& arrays, uint64_t lane) {
  return {arrays.ring(lane), arrays.observation(lane), arrays.terminal_frame(lane),
          arrays.terminal_palette(lane), arrays.heads[lane]};
}

TEST(NativeStepBatch, CallsComeInLaneOrderOnPoolThreads) {
  StepRun run(8, 4);
  // Without this, the unchanged bit of lane 3 would be ignored and its frame and palette would be
  // fetched as usual.
  run.processor->frame_sequence = true;
  // Zero lets the two terminal lanes get their reset_start in this batch.
  run.processor->async_reset_threshold = 0;
  run.engine.lanes[1].finish_status = kTerminalBit;
  run.engine.lanes[2].finish_status = test::background_status(3);
  run.engine.lanes[3].finish_status = kFrameUnchangedBit;
  run.engine.lanes[4].finish_status = 2;  // the other terminal bit
  run.run();

  const std::vector<test::NativeCall> log = run.engine.log();
  // An assertion, not an expectation, because front() on an empty log is undefined.
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front().function, "start");
  EXPECT_EQ(log.front().thread, std::this_thread::get_id());
  EXPECT_EQ(run.engine.count("start"), 1u);
  EXPECT_EQ(run.engine.count("error_clear"), 0u);  // the caller's, before the batch
  EXPECT_EQ(run.engine.count("error_copy"), 0u);
  for (size_t k = 1; k < log.size(); ++k) {
    SCOPED_TRACE(log[k].function);
    EXPECT_NE(log[k].thread, std::this_thread::get_id());
  }
  const std::vector<std::string> plain = {"finish", "frame", "palette"};
  const std::vector<std::string> terminal = {"finish", "frame", "palette", "reset_start"};
  // These lists are filtered by lane, so they fix the order of calls within a lane and say nothing
  // about how lanes interleave on the pool.
  EXPECT_EQ(run.engine.lane_calls(0), plain);
  EXPECT_EQ(run.engine.lane_calls(1), terminal);
  EXPECT_EQ(run.engine.lane_calls(2), (std::vector<std::string>{"finish", "frame", "palette",
                                                                "background"}));
  EXPECT_EQ(run.engine.lane_calls(3), std::vector<std::string>{"finish"});
  EXPECT_EQ(run.engine.lane_calls(4), terminal);
  for (uint64_t lane = 5; lane < 8; ++lane) EXPECT_EQ(run.engine.lane_calls(lane), plain);
  EXPECT_FALSE(run.state->error_flag.is_set());
  EXPECT_TRUE(run.state->any_terminal.load());
  // Terminal and unchanged lanes count as finished too; only a failed finish is left out, as
  // FailedFinishIsNotCounted shows.
  EXPECT_EQ(run.state->finished_lanes.load(), 8u);
}

TEST(NativeStepBatch, NoTerminalLaneLeavesTheTerminalArraysAlone) {
  StepRun run(4, 4);
  const NativeArrays before = run.arrays;
  run.run();
  EXPECT_FALSE(run.state->any_terminal.load());
  EXPECT_EQ(run.arrays.terminal_indexed, before.terminal_indexed);
  EXPECT_EQ(run.arrays.terminal_palettes, before.terminal_palettes);
  for (uint64_t lane = 0; lane < 4; ++lane) {
    // Head 3 wraps to 0. A head of -1 becomes the largest uint64_t in the cast, and adding one
    // brings it to 0 as well.
    run.expect_advanced(lane, (static_cast<uint64_t>(before.heads[lane]) + 1) % 4, run.gray(lane));
  }
}

// Lane 3 ends its episode with head 2, fs 4; lane 0 reports bits 0 and 2.
TEST(NativeStepBatch, TerminalLaneRepeatsItsNewestSlot) {
  for (const char* layout : {"hwc", "chw"}) {
    SCOPED_TRACE(layout);
    StepRun run(4, 4, layout, 1);  // one worker: lane 0 fails before lane 3 runs
    run.arrays.heads = {1, 0, 1, 2};
    run.engine.lanes[3].finish_status = kTerminalBit;
    // The error bit wins over the terminal bit: the lane stops after finish, and its terminal
    // regions are not written either.
    run.engine.lanes[0].finish_status = kTerminalBit | kErrorBit;
    const NativeArrays before = run.arrays;
    run.run();
    EXPECT_TRUE(run.state->error_flag.is_set());  // lane 0
    EXPECT_TRUE(regions(run.arrays, 0) == regions(before, 0));
    EXPECT_EQ(run.engine.lane_calls(0), std::vector<std::string>{"finish"});
    // The copies are made even after the error, the ring is not advanced.
    EXPECT_EQ(run.arrays.terminal_frame(3), run.engine.lanes[3].frame);
    EXPECT_EQ(run.arrays.terminal_palette(3), run.engine.lanes[3].palette);
    // Head 2 would have become 3 in a batch without an error.
    EXPECT_EQ(run.arrays.heads[3], 2);

    // The same episode end without an error: the head moves from 2 to 3, and slot 3 receives a
    // copy of old slot 2, not the engine's last frame, which goes to the terminal arrays.
    StepRun clean(4, 4, layout);
    clean.arrays.heads = {1, 0, 1, 2};
    clean.engine.lanes[3].finish_status = kTerminalBit;
    const NativeArrays start = clean.arrays;
    clean.run();
    EXPECT_TRUE(clean.state->any_terminal.load());
    EXPECT_EQ(clean.arrays.terminal_frame(3), clean.engine.lanes[3].frame);
    EXPECT_EQ(clean.arrays.terminal_palette(3), clean.engine.lanes[3].palette);
    clean.expect_advanced(3, 3, start.slot(3, 2));
    // Slots 0 to 2 must survive; only the slot at the new head is overwritten.
    for (uint64_t k = 0; k < 3; ++k) EXPECT_TRUE(clean.arrays.slot(3, k) == start.slot(3, k));
    // The last frame of an episode does not pass through the lane cache, so a lane that has seen
    // nothing else still has an uninitialised one.
    EXPECT_EQ(clean.processor->lane_slots[3].cache.initialised, false);
    // Other lanes' terminal regions are untouched.
    EXPECT_EQ(clean.arrays.terminal_frame(1), start.terminal_frame(1));
  }
}

// With one slot, the old and the new head are both 0, since (0 + 1) % 1 is 0. The terminal lane
// therefore repeats its slot onto itself and must keep its content, while lane 2 starts from -1
// and lands on 0 too.
TEST(NativeStepBatch, OneSlotRing) {
  StepRun run(3, 1);
  run.arrays.heads = {0, 0, -1};
  run.engine.lanes[0].finish_status = kTerminalBit;
  const NativeArrays before = run.arrays;
  run.run();
  run.expect_advanced(0, 0, before.slot(0, 0));
  run.expect_advanced(1, 0, run.gray(1));
  run.expect_advanced(2, 0, run.gray(2));
}

TEST(NativeStepBatch, HeadMinusOneStepsIntoSlotZero) {
  StepRun run(2, 4);
  // Both lanes end at slot 0 by different ways: lane 0 from the head of -1, lane 1 by wrapping
  // past the last slot.
  run.arrays.heads = {-1, 3};
  run.run();
  run.expect_advanced(0, 0, run.gray(0));
  run.expect_advanced(1, 0, run.gray(1));
}

TEST(NativeStepBatch, UnchangedFrameShortcut) {
  for (const bool frame_sequence : {false, true}) {
    SCOPED_TRACE(frame_sequence ? "frame_sequence on" : "frame_sequence off");
    StepRun run(3, 4);
    run.processor->frame_sequence = frame_sequence;
    // Starting from 0, the first run leaves the heads at 1 and the second at 2, the slot checked
    // below.
    run.arrays.heads = {0, 0, 0};
    run.run();  // every lane preprocessed once
    // Saved before the engine's frames are replaced, because gray() reads whatever the engine
    // holds at the time.
    const Bytes first = run.gray(0);
    std::mt19937_64 rng(5);
    // The frames differ although the lanes will report them as unchanged. The slot content then
    // tells whether the batch trusted the bit or read the frame again.
    test::random_lane_frames(run.engine, rng);  // the engine now shows other frames
    for (auto& lane : run.engine.lanes) lane.finish_status = kFrameUnchangedBit;
    run.processor->lane_slots[0].cache.last_result = kByTiles;  // a marker
    // Leaves only the second run in the log for the call lists below.
    run.engine.clear_log();
    run.run();
    if (frame_sequence) {
      EXPECT_EQ(run.engine.lane_calls(0), std::vector<std::string>{"finish"});
      run.expect_advanced(0, 2, first);
      // The marker survives because the shortcut repeats the cached output without recording a new
      // result.
      EXPECT_EQ(run.processor->lane_slots[0].cache.last_result, kByTiles);
    } else {
      EXPECT_EQ(run.engine.lane_calls(0), (std::vector<std::string>{"finish", "frame", "palette"}));
      run.expect_advanced(0, 2, run.gray(0));
    }
  }
}

TEST(NativeStepBatch, UnchangedFrameOfANewLaneIsTheCachesInitialOutput) {
  StepRun run(2, 2);
  run.processor->frame_sequence = true;
  run.arrays.heads = {0, 1};
  run.engine.lanes[1].finish_status = kFrameUnchangedBit;
  run.run();
  // Nothing has been preprocessed for lane 1, so the shortcut delivers the cache's zero-filled
  // output. Its head goes from 1 to 0 in the two-slot ring.
  run.expect_advanced(1, 0, Bytes(kIndexedOutputBytes, 0));
}

TEST(NativeStepBatch, BackgroundDescriptionReachesTheLaneCache) {
  for (const bool given : {false, true}) {
    SCOPED_TRACE(given ? "background given" : "no background function");
    StepRun run(2, 4);
    // The status names background slot 200 in both passes; only the function that describes it is
    // missing in the first.
    run.engine.lanes[1].finish_status = test::background_status(200);
    run.engine.lanes[1].background = {77, uint64_t{1} << 10};
    run.run(/*background=*/given);
    EXPECT_EQ(run.engine.count("background"), given ? 1u : 0u);
    const LaneFrameCache& cache = run.processor->lane_slots[1].cache;
    // Without the function the lane is still reduced correctly, just not in tile mode.
    EXPECT_EQ(cache.tile_mode, given);
    if (given) {
      EXPECT_EQ(cache.generation, 77u);
      EXPECT_EQ(cache.dynamic_mask, uint64_t{1} << 10);
      // The generation is filed under the slot number from the finish status, here 200.
      EXPECT_EQ(cache.background_slots[200].generation, 77u);
    }
    run.expect_advanced(1, 2, run.gray(1));
  }
}

// Terminal lanes 1 and 5 of 8; which get their reset_start.
struct ThresholdCase {
  const char* name;
  // Compared with the number of lanes finished so far, not with the number of terminal lanes
  // waiting.
  uint64_t threshold;
  bool reset_start;
  bool seeds;
  bool expect_resets;
};

class NativeStepThreshold : public ::testing::TestWithParam<ThresholdCase> {};

TEST_P(NativeStepThreshold, EveryPendingLaneGetsOneResetStartOrNone) {
  const ThresholdCase& c = GetParam();
  StepRun run(8, 4);
  run.processor->async_reset_threshold = c.threshold;
  run.engine.lanes[1].finish_status = kTerminalBit;
  run.engine.lanes[5].finish_status = kTerminalBit;
  run.run(true, c.reset_start, c.seeds);
  // Each of the two terminal lanes gets one call or none, so the total is 2 or 0 and never 1.
  const size_t expected = c.expect_resets ? 1 : 0;
  EXPECT_EQ(run.engine.count("reset_start"), 2 * expected);
  for (const uint64_t lane : {1, 5}) {
    SCOPED_TRACE(lane);
    EXPECT_EQ(run.engine.count("reset_start", lane), expected);
    if (c.expect_resets) {
      // The reset_start comes after the frame and palette have been fetched for the terminal
      // copies.
      EXPECT_EQ(run.engine.lane_calls(lane),
                (std::vector<std::string>{"finish", "frame", "palette", "reset_start"}));
    }
  }
  for (const test::NativeCall& call : run.engine.log()) {
    if (call.function == "reset_start") {
      // The seed belongs to the lane number, so lane 5 gets seeds[5] although it is only the
      // second terminal lane.
      EXPECT_EQ(call.seed, run.arrays.seeds[call.lane]);
    }
  }
  EXPECT_FALSE(run.state->error_flag.is_set());
}

// All 8 lanes are counted, so 8 is the highest threshold that is still reached, even with just two
// terminal lanes; 9 and 16 are not. The last two cases keep the threshold at 0, so that only the
// missing function or the missing seeds can hold the resets back.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeStepThreshold,
    ::testing::Values(ThresholdCase{"Zero", 0, true, true, true},
                      ThresholdCase{"One", 1, true, true, true},
                      ThresholdCase{"AllCounted", 8, true, true, true},
                      ThresholdCase{"AboveCounted", 9, true, true, false},
                      ThresholdCase{"Default16", 16, true, true, false},
                      ThresholdCase{"NoResetStart", 0, false, true, false},
                      ThresholdCase{"NoSeeds", 0, true, false, false}),
    [](const auto& param) { return std::string(param.param.name); });

// A failed lane is not counted: with 7 lanes counted, a threshold of 8 is
// never reached.
TEST(NativeStepBatch, FailedFinishIsNotCounted) {
  StepRun run(8, 4);
  run.processor->async_reset_threshold = 8;
  // This lane finishes normally and waits for a reset_start, but goes without one because of the
  // failure in lane 6.
  run.engine.lanes[1].finish_status = kTerminalBit;
  run.engine.lanes[6].finish_status = kErrorBit;
  run.run();
  EXPECT_EQ(run.state->finished_lanes.load(), 7u);
  EXPECT_EQ(run.engine.count("reset_start"), 0u);
}

// Sweeps of many threads overlap; each pending lane still gets exactly one.
TEST(NativeStepBatch, OverlappingSweepsStartEachResetOnce) {
  // Overlap depends on timing, so one round proves little; the batch is repeated to give the
  // threads more chances to meet.
  const int rounds = kSanitized ? 3 : 20;
  StepRun run(16, 2, "hwc", 8);
  // With a threshold of 0 no lane has to wait for others to finish, and with all 16 lanes terminal
  // there is plenty for the sweeps to compete over.
  run.processor->async_reset_threshold = 0;
  for (auto& lane : run.engine.lanes) lane.finish_status = kTerminalBit;
  for (int round = 0; round < rounds; ++round) {
    // Counts are per round; without clearing, the second round would already find two calls per
    // lane.
    run.engine.clear_log();
    run.run();
    for (uint64_t lane = 0; lane < 16; ++lane) {
      ASSERT_EQ(run.engine.count("reset_start", lane), 1u) << "round " << round << " lane " << lane;
    }
  }
}

TEST(NativeStepBatch, FailedStartTouchesNoLane) {
  StepRun run(4, 4);
  run.engine.start_status = kErrorBit;
  const NativeArrays before = run.arrays;
  run.run();
  EXPECT_TRUE(run.state->error_flag.is_set());
  EXPECT_TRUE(run.state->error_flag.engine_reported());
  // The one entry is start itself, so no lane was even finished.
  EXPECT_EQ(run.engine.log().size(), 1u);
  EXPECT_EQ(run.arrays.stack, before.stack);
  EXPECT_EQ(run.arrays.heads, before.heads);
  EXPECT_EQ(run.arrays.output, before.output);
}

// One worker hands the lanes out in order: lanes before the failing one are
// advanced, later ones are finished, copy their terminal frames and start
// their resets, but are not advanced.
TEST(NativeStepBatch, ErrorInOneLaneStopsLaterAdvances) {
  for (const bool reset_start_fails : {false, true}) {
    SCOPED_TRACE(reset_start_fails ? "reset_start of lane 1 fails" : "finish of lane 3 fails");
    StepRun run(6, 4, "hwc", 1);
    run.processor->async_reset_threshold = 0;
    run.engine.lanes[1].finish_status = kTerminalBit;
    run.engine.lanes[5].finish_status = kTerminalBit;
    if (reset_start_fails) {
      // With a threshold of 0 and one worker, this call is made while lane 1 is being handled,
      // before its ring would advance.
      run.engine.lanes[1].reset_start_status = kErrorBit;
    } else {
      run.engine.lanes[3].finish_status = kErrorBit;
    }
    const NativeArrays before = run.arrays;
    run.run();
    EXPECT_TRUE(run.state->error_flag.is_set());
    EXPECT_TRUE(run.state->error_flag.engine_reported());
    for (uint64_t lane = 0; lane < 6; ++lane) EXPECT_EQ(run.engine.count("finish", lane), 1u);
    EXPECT_EQ(run.engine.count("reset_start", 1), 1u);
    // Lane 5 comes after the failure in both passes and still gets its reset_start and its
    // terminal copies.
    EXPECT_EQ(run.engine.count("reset_start", 5), 1u);
    EXPECT_EQ(run.arrays.terminal_frame(5), run.engine.lanes[5].frame);
    EXPECT_EQ(run.arrays.terminal_palette(5), run.engine.lanes[5].palette);
    // A failed reset_start stops its own lane too, so only lane 0 is advanced. A failed finish of
    // lane 3 comes after lanes 0 to 2 were advanced.
    const uint64_t first_unchanged = reset_start_fails ? 1 : 3;
    for (uint64_t lane = 0; lane < first_unchanged; ++lane) {
      const uint64_t old_head = static_cast<uint64_t>(before.heads[lane]);
      run.expect_advanced(lane, (old_head + 1) % 4,
                          lane == 1 ? before.slot(1, old_head) : run.gray(lane));
    }
    for (uint64_t lane = first_unchanged; lane < 6; ++lane) {
      SCOPED_TRACE(lane);
      EXPECT_EQ(run.arrays.ring(lane), before.ring(lane));
      EXPECT_EQ(run.arrays.heads[lane], before.heads[lane]);
      EXPECT_EQ(run.arrays.observation(lane), before.observation(lane));
    }
  }
}

// A null frame, palette or background is a failed call of that lane, never read.
struct NullCase {
  const char* name;
  bool terminal;
  // Selects the address that is null: 0 for the frame, 1 for the palette, 2 for the background.
  int function;  // NativeFunction
  const char* text;
};

class NativeStepNullAddress : public ::testing::TestWithParam<NullCase> {};

TEST_P(NativeStepNullAddress, FailsTheLaneAndNamesIt) {
  const NullCase& c = GetParam();
  StepRun run(5, 4);
  run.processor->async_reset_threshold = 0;
  test::ScriptedLane& lane = run.engine.lanes[2];
  // The background slot in the status is what makes the batch ask for a background at all, which
  // the Background case depends on.
  lane.finish_status = (c.terminal ? kTerminalBit : 0) | test::background_status(1);
  lane.null_frame = c.function == 0;
  lane.null_palette = c.function == 1;
  lane.null_background = c.function == 2;
  const NativeArrays before = run.arrays;
  run.run();
  EXPECT_TRUE(run.state->error_flag.is_set());
  // The engine itself reported no failure; the batch found the null address, so the flag carries a
  // text naming the function and the lane.
  EXPECT_FALSE(run.state->error_flag.engine_reported());
  EXPECT_EQ(run.state->error_flag.null_address_text(), c.text);
  // This covers the terminal copies as well. In the TerminalPalette case the frame is good, yet it
  // must not be copied before the palette is known to be there.
  EXPECT_TRUE(regions(run.arrays, 2) == regions(before, 2));
  // A failed terminal lane is not restarted, although the threshold of 0 would allow it.
  EXPECT_EQ(run.engine.count("reset_start", 2), 0u);
  for (uint64_t i = 0; i < 5; ++i) EXPECT_EQ(run.engine.count("finish", i), 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NativeStepNullAddress,
    ::testing::Values(
        NullCase{"Frame", false, 0, "native frame function returned a null address for lane 2"},
        NullCase{"Palette", false, 1,
                 "native palette function returned a null address for lane 2"},
        NullCase{"Background", false, 2,
                 "native background function returned a null address for lane 2"},
        NullCase{"TerminalFrame", true, 0,
                 "native frame function returned a null address for lane 2"},
        NullCase{"TerminalPalette", true, 1,
                 "native palette function returned a null address for lane 2"}),
    [](const auto& param) { return std::string(param.param.name); });

// A terminal lane whose head is no slot index: every lane is still finished
// and the others advanced; that lane is unchanged; the fault comes after.
TEST(NativeStepBatch, TerminalHeadOutsideTheRingIsAnInternalFault) {
  // 4 is one past the last slot. -1 is fine for an ordinary step, which goes to slot 0, but a
  // terminal lane has to repeat its newest slot and here has none.
  for (const int64_t bad_head : {int64_t{4}, int64_t{-1}}) {
    SCOPED_TRACE(bad_head);
    StepRun run(6, 4);
    run.arrays.heads[2] = bad_head;
    run.engine.lanes[2].finish_status = kTerminalBit;
    const NativeArrays before = run.arrays;
    // The exception leaves run() only after the batch has dealt with the other lanes, which is why
    // their results can be checked below.
    EXPECT_THROW(run.run(), InternalFault);
    for (uint64_t lane = 0; lane < 6; ++lane) EXPECT_EQ(run.engine.count("finish", lane), 1u);
    EXPECT_EQ(run.arrays.ring(2), before.ring(2));
    EXPECT_EQ(run.arrays.heads[2], bad_head);
    EXPECT_EQ(run.arrays.observation(2), before.observation(2));
    for (const uint64_t lane : {0, 1, 3, 4, 5}) {
      run.expect_advanced(lane, (static_cast<uint64_t>(before.heads[lane]) + 1) % 4,
                          run.gray(lane));
    }
  }
}

// Seeded sequences of frames through the driver, against the uncached
// reduction: every slot, head and observation, and the cache results.
using SequenceParam = std::tuple<const char*, uint64_t, test::BackgroundUse, bool>;

class NativeStepSequence : public ::testing::TestWithParam<SequenceParam> {};

// GoogleTest needs a unique name of letters, digits and underscores for each case; chw with 4
// workers starts as chw_4Workers_.
std::string sequence_name(const ::testing::TestParamInfo<SequenceParam>& param) {
  const auto& [layout, threads, use, shared] = param.param;
  return std::string(layout) + "_" + std::to_string(threads) + "Workers_" +
         test::background_use_name(use) + (shared ? "_Shared" : "_LaneOnly");
}

TEST_P(NativeStepSequence, RingsMatchTheUncachedReduction) {
  const auto [layout, threads, use, shared] = GetParam();
  constexpr uint64_t kLanes = 6;
  constexpr uint64_t kStack = 4;
  const int steps = kSanitized ? 12 : 40;
  StepRun run(kLanes, kStack, layout, threads);
  run.processor->shared_tile_cache = shared;
  run.processor->frame_sequence = true;
  run.processor->async_reset_threshold = 2;
  const PreprocessPlan& plan = run.processor->plan;
  const test::FramePool pool(plan, 11);
  std::vector<test::SequenceGenerator> sequences;
  for (uint64_t i = 0; i < kLanes; ++i) sequences.emplace_back(100 + i, use, pool.palette_count());
  // The recipe of each lane's latest step that was not terminal. While it is empty it equals no
  // recipe, so a lane cannot report an unchanged frame before it has shown one.
  std::vector<std::optional<test::FrameRecipe>> shown(kLanes);
  std::mt19937_64 rng(7);
  std::map<uint8_t, int> outcomes;
  for (int step = 0; step < steps; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    const NativeArrays before = run.arrays;
    std::vector<uint8_t> results_before(kLanes);
    // Lanes that skip their cache must still show these bytes after the step.
    read_frame_cache_results(*run.processor, results_before);
    std::vector<bool> terminal(kLanes), unchanged(kLanes);
    for (uint64_t i = 0; i < kLanes; ++i) {
      test::ScriptedLane& lane = run.engine.lanes[i];
      const test::FrameRecipe recipe = sequences[i].next();
      // About one step in ten ends the episode. The generator has a fixed seed, so a failing step
      // can be repeated.
      terminal[i] = rng() % 10 == 0;
      unchanged[i] = !terminal[i] && shown[i] == recipe;
      lane.frame = pool.assemble(recipe);
      lane.palette = pool.palette(recipe.palette);
      lane.finish_status = terminal[i] ? kTerminalBit : unchanged[i] ? kFrameUnchangedBit : 0;
      if (const std::optional<BackgroundInfo> bg = pool.background(recipe)) {
        lane.finish_status |= test::background_status(bg->slot);
        lane.background = {bg->generation, bg->dynamic_mask};
      }
      // A terminal frame does not reach the lane cache, so it must not count as shown. Otherwise a
      // repeat of it would be marked unchanged while the cache still held the frame before it.
      if (!terminal[i]) shown[i] = recipe;
    }
    run.run();
    ASSERT_FALSE(run.state->error_flag.is_set());
    std::vector<uint8_t> results(kLanes);
    read_frame_cache_results(*run.processor, results);
    for (uint64_t i = 0; i < kLanes; ++i) {
      SCOPED_TRACE("lane " + std::to_string(i));
      const uint64_t old_head = static_cast<uint64_t>(before.heads[i]);
      const uint64_t new_head = (old_head + 1) % kStack;
      if (terminal[i]) {
        // A terminal lane repeats the slot at the old head: with head 3, slot 3 is copied to slot
        // 0.
        run.expect_advanced(i, new_head, before.slot(i, old_head));
        EXPECT_EQ(run.arrays.terminal_frame(i), run.engine.lanes[i].frame);
      } else {
        // Until a lane's first preprocessing its cache holds zeros.
        const bool fresh = unchanged[i] && !run.processor->lane_slots[i].cache.initialised;
        run.expect_advanced(i, new_head, fresh ? Bytes(kIndexedOutputBytes, 0) : run.gray(i));
      }
      if (terminal[i] || unchanged[i]) {
        EXPECT_EQ(results[i], results_before[i]);
      } else {
        // Counts only lanes that went through their cache in this step; the others would repeat an
        // old result.
        ++outcomes[results[i]];
      }
    }
  }
  // The slot checks would also pass if every frame were rebuilt, so these make sure that the
  // cheaper paths were really taken. The shorter sanitizer runs need only show a rebuild.
  EXPECT_GT(outcomes[kRebuilt], 0);
  if (!kSanitized) {
    EXPECT_GT(outcomes[kSameFrame] + outcomes[kRecentHit], 0);
    EXPECT_GT(outcomes[kByTiles], 0);
  }
}

// Two values for each of four parameters give 16 cases.
INSTANTIATE_TEST_SUITE_P(
    Cases, NativeStepSequence,
    ::testing::Combine(::testing::Values("hwc", "chw"), ::testing::Values(uint64_t{1}, uint64_t{4}),
                       ::testing::Values(test::BackgroundUse::kNever, test::BackgroundUse::kMixed),
                       ::testing::Bool()),
    sequence_name);

// Cropped and masked plans go through the same tiles.
TEST(NativeStepBatch, CroppedAndMaskedPlansMatchTheUncachedReduction) {
  for (const bool mask_crop : {false, true}) {
    SCOPED_TRACE(mask_crop ? "masked" : "cropped");
    StepRun run(3, 2);
    // Replaces the fixture's processor before the first run. Lanes, slots and layout must match
    // the arrays, which stay as they were built; gray() follows the new plan because it reads it
    // from the processor.
    run.processor = test::native_processor(3, 2, "hwc", 2, {8, 12, 4, 0}, mask_crop);
    run.processor->shared_tile_cache = true;
    std::mt19937_64 rng(21);
    for (int step = 0; step < 4; ++step) {
      // Half the steps show the same frames again.
      if (step % 2 == 0) test::random_lane_frames(run.engine, rng);
      // Taken before each run, because the heads move on with every step.
      const std::vector<int64_t> heads = run.arrays.heads;
      run.run();
      for (uint64_t lane = 0; lane < 3; ++lane) {
        run.expect_advanced(lane, (static_cast<uint64_t>(heads[lane]) + 1) % 2, run.gray(lane));
      }
    }
  }
}

// Eight threads call the step batch on one processor, each with its own
// engine and arrays; the lanes' caches are shared through their locks.
TEST(NativeStepBatch, ConcurrentCallsOnOneProcessor) {
  constexpr uint64_t kLanes = 6;
  constexpr int kThreads = 8;
  const int rounds = kSanitized ? 5 : 12;
  auto processor = test::native_processor(kLanes, 4, "hwc", 4);
  processor->shared_tile_cache = true;
  processor->frame_sequence = true;
  processor->async_reset_threshold = 1;
  const PreprocessPlan& plan = processor->plan;
  const test::FramePool pool(plan, 3);
  // One string per thread. Each thread writes only its own element, so no lock is needed, and the
  // main thread reads them after the joins.
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, since the loop changes it while the threads run. The processor and
    // the pool are captured by reference and outlive the threads, which are joined below.
    threads.emplace_back([&, t] {
      TestEngine engine(kLanes);
      NativeArrays arrays(kLanes, 4);
      std::mt19937_64 rng(static_cast<uint64_t>(t));
      std::vector<test::SequenceGenerator> sequences;
      for (uint64_t i = 0; i < kLanes; ++i) {
        // With 6 lanes the seeds do not collide between threads: thread 2 uses 200 to 205, thread
        // 3 uses 300 to 305.
        sequences.emplace_back(t * 100 + i, test::BackgroundUse::kMixed, pool.palette_count());
      }
      for (int round = 0; round < rounds && failures[t].empty(); ++round) {
        std::vector<bool> terminal(kLanes);
        const std::vector<int64_t> heads = arrays.heads;
        // Terminal lanes are checked against their old slot, so the stack is copied before the
        // batch overwrites parts of it.
        const Bytes stack = arrays.stack;
        for (uint64_t i = 0; i < kLanes; ++i) {
          const test::FrameRecipe recipe = sequences[i].next();
          test::ScriptedLane& lane = engine.lanes[i];
          lane.frame = pool.assemble(recipe);
          lane.palette = pool.palette(recipe.palette);
          terminal[i] = rng() % 6 == 0;
          // The unchanged bit is not used here. Another thread may have put its own frame through
          // the same lane cache since, so the cached output need not be this caller's last frame.
          lane.finish_status = terminal[i] ? kTerminalBit : 0;
          if (const std::optional<BackgroundInfo> bg = pool.background(recipe)) {
            lane.finish_status |= test::background_status(bg->slot);
            lane.background = {bg->generation, bg->dynamic_mask};
          }
        }
        NativeStepBatchState state(kLanes);
        run_native_step_batch(*processor, engine.step_api(), arrays.step_buffers(), state);
        for (uint64_t i = 0; i < kLanes; ++i) {
          const uint64_t old_head = static_cast<uint64_t>(heads[i]);
          const uint64_t new_head = (old_head + 1) % 4;
          // The copy is plain bytes without slot(), so the offset is worked out by hand: lane 2
          // with head 3 starts at 2 * lane_bytes + 3 * kIndexedOutputBytes.
          const auto old_slot = stack.begin() + static_cast<ptrdiff_t>(i * arrays.lane_bytes +
                                                                       old_head * kIndexedOutputBytes);
          // Reduced from this thread's own engine, so output that belonged to another caller of
          // the shared cache would show as a mismatch.
          const Bytes expected =
              terminal[i] ? Bytes(old_slot, old_slot + kIndexedOutputBytes)
                          : test::uncached_gray(plan, engine.lanes[i].frame, engine.lanes[i].palette);
          if (state.error_flag.is_set() || arrays.heads[i] != static_cast<int64_t>(new_head) ||
              arrays.slot(i, new_head) != expected ||
              arrays.observation(i) !=
                  test::reference_observation(arrays.ring(i), 4, new_head, kLayoutHwc) ||
              engine.count("reset_start", i) != (terminal[i] ? 1u : 0u)) {
            failures[t] = "thread " + std::to_string(t) + " round " + std::to_string(round) +
                          " lane " + std::to_string(i);
            break;
          }
        }
        // The reset_start counts above are meant per round.
        engine.clear_log();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const std::string& failure : failures) EXPECT_EQ(failure, "");
}

}  // namespace
}  // namespace etg
