/*
 * Runs run_native_reset_batch against a scripted engine and checks the rings, heads, observations,
 * engine calls and error flag it leaves behind. A test builds a ResetRun, scripts the mask, heads
 * or lane behaviour, copies the arrays where it needs a picture from before, calls run() and
 * compares. Frames of reset lanes are compared with a reduction made without the lane cache, and
 * observations with a reference composed from the ring. The processor and its lane caches outlive
 * a call, which the cache test uses by running twice.
 */
#include "engine/native_reset_batch.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "engine/frame_cache_results.h"
#include "support/native_batch_fixture.h"
#include "support/native_test_engine.h"

namespace etg {
namespace {

using test::Bytes;
using test::NativeArrays;
using test::TestEngine;
using test::kErrorBit;

struct ResetRun : test::NativeBatchSetup {
  ResetRun(uint64_t lanes, uint64_t frame_stack, const char* layout = "hwc", uint64_t threads = 4)
      : NativeBatchSetup(lanes, frame_stack, layout, threads, lanes * 17 + frame_stack) {}

  // A new flag for each call keeps an error of an earlier run out of the next one's checks.
  void run(bool reset = true, bool with_seeds = true) {
    error_flag = std::make_unique<NativeErrorFlag>();
    run_native_reset_batch(*processor, engine.reset_api(reset), arrays.reset_buffers(with_seeds),
                           *error_flag);
  }

  // The reference is built from the ring and head as they now stand, so this shows that the
  // observation agrees with the ring, not that the ring is right. The head is cast to unsigned and
  // must not be negative here.
  void expect_composed(uint64_t lane) const {
    EXPECT_TRUE(arrays.observation(lane) ==
                test::reference_observation(arrays.ring(lane), processor->frame_stack,
                                            static_cast<uint64_t>(arrays.heads[lane]),
                                            processor->layout));
  }

  void expect_reset(uint64_t lane) const {
    SCOPED_TRACE("lane " + std::to_string(lane));
    const Bytes gray =
        test::uncached_gray(processor->plan, engine.lanes[lane].frame, engine.lanes[lane].palette);
    // A reset fills the whole ring, not just the slot at the head: with four slots, all four hold
    // the same reduced frame and the head is 0.
    for (uint64_t k = 0; k < processor->frame_stack; ++k) EXPECT_TRUE(arrays.slot(lane, k) == gray);
    EXPECT_EQ(arrays.heads[lane], 0);
    expect_composed(lane);
  }

  std::unique_ptr<NativeErrorFlag> error_flag;
};

TEST(NativeResetBatch, NothingSelectedOnlyRecomposes) {
  ResetRun run(4, 4);
  const NativeArrays before = run.arrays;
  run.run();
  EXPECT_TRUE(run.engine.log().empty());
  EXPECT_EQ(run.arrays.stack, before.stack);
  EXPECT_EQ(run.arrays.heads, before.heads);
  for (uint64_t lane = 0; lane < 4; ++lane) run.expect_composed(lane);
  EXPECT_FALSE(run.error_flag->is_set());
}

TEST(NativeResetBatch, SelectedLanesRestartFromTheEnginesFrame) {
  for (const char* layout : {"hwc", "chw"}) {
    for (const uint64_t frame_stack : {uint64_t{1}, uint64_t{4}}) {
      SCOPED_TRACE(std::string(layout) + " fs " + std::to_string(frame_stack));
      ResetRun run(4, frame_stack, layout);
      run.arrays.mask = {0, 0, 1, 1};
      // The head of -1 on a selected lane has to be replaced, since expect_reset wants 0.
      run.arrays.heads[3] = -1;
      const NativeArrays before = run.arrays;
      run.run();
      for (const uint64_t lane : {2, 3}) {
        run.expect_reset(lane);
        EXPECT_EQ(run.engine.lane_calls(lane),
                  (std::vector<std::string>{"reset", "frame", "palette"}));
        // The first logged call already comes from a worker thread, not from the caller.
        EXPECT_NE(run.engine.log()[0].thread, std::this_thread::get_id());
      }
      for (const uint64_t lane : {0, 1}) {
        EXPECT_TRUE(run.engine.lane_calls(lane).empty());
        EXPECT_EQ(run.arrays.ring(lane), before.ring(lane));
        EXPECT_EQ(run.arrays.heads[lane], before.heads[lane]);
        run.expect_composed(lane);
      }
      for (const test::NativeCall& call : run.engine.log()) {
        if (call.function == "reset") {
          // Seeds are taken by lane number, not by position among the selected lanes: lane 2 is
          // the first one selected here and still gets seeds[2].
          EXPECT_EQ(call.seed, run.arrays.seeds[call.lane]);
        }
      }
    }
  }
}

TEST(NativeResetBatch, WithoutResetFunctionOrSeedsTheCurrentFrameIsTaken) {
  for (const bool reset : {false, true}) {
    ResetRun run(3, 2);
    run.arrays.mask = {1, 1, 1};
    // Exactly one of the two is missing in each pass: first the reset function, then the seeds.
    // Either gap is enough to skip the reset call.
    run.run(reset, /*with_seeds=*/!reset);
    EXPECT_EQ(run.engine.count("reset"), 0u);
    for (uint64_t lane = 0; lane < 3; ++lane) {
      run.expect_reset(lane);
      EXPECT_EQ(run.engine.lane_calls(lane), (std::vector<std::string>{"frame", "palette"}));
    }
  }
}

// A failed reset or a null frame or palette leaves its lane untouched, even
// unrecomposed; every other lane is still reset or recomposed.
TEST(NativeResetBatch, FailedLaneIsLeftUntouched) {
  struct Case {
    const char* name;
    bool reset_fails, null_frame, null_palette;
    const char* null_text;
  };
  for (const Case& c : {Case{"reset", true, false, false, ""},
                        Case{"frame", false, true, false,
                             "native frame function returned a null address for lane 2"},
                        Case{"palette", false, false, true,
                             "native palette function returned a null address for lane 2"}}) {
    SCOPED_TRACE(c.name);
    ResetRun run(4, 4);
    // The failing lane 2 has selected lanes on both sides, and lane 1 is unselected, so both kinds
    // of healthy lane are checked beside it.
    run.arrays.mask = {1, 0, 1, 1};
    run.engine.lanes[2].reset_status = c.reset_fails ? kErrorBit : 0;
    run.engine.lanes[2].null_frame = c.null_frame;
    run.engine.lanes[2].null_palette = c.null_palette;
    const NativeArrays before = run.arrays;
    run.run();
    EXPECT_TRUE(run.error_flag->is_set());
    // Only the failed reset counts as reported by the engine; a null address is described by its
    // own text instead.
    EXPECT_EQ(run.error_flag->engine_reported(), c.reset_fails);
    EXPECT_EQ(run.error_flag->null_address_text(), c.null_text);
    EXPECT_EQ(run.arrays.ring(2), before.ring(2));
    EXPECT_EQ(run.arrays.heads[2], before.heads[2]);
    EXPECT_EQ(run.arrays.observation(2), before.observation(2));
    run.expect_reset(0);
    run.expect_reset(3);
    run.expect_composed(1);
  }
}

// A reset goes through the lane cache like a step: the first is a rebuild,
// the same frame again is served as the same frame; unselected lanes keep
// their byte.
TEST(NativeResetBatch, ResetsUseAndUpdateTheLaneCache) {
  ResetRun run(3, 2);
  std::vector<uint8_t> results(3);
  read_frame_cache_results(*run.processor, results);
  EXPECT_EQ(results, (std::vector<uint8_t>{0, 0, 0}));
  run.arrays.mask = {1, 1, 1};
  run.run();
  read_frame_cache_results(*run.processor, results);
  EXPECT_EQ(results, (std::vector<uint8_t>{kRebuilt, kRebuilt, kRebuilt}));
  run.arrays.mask = {1, 0, 1};
  // Lane 1 is unselected in the second run, so any use of its cache would replace this value.
  run.processor->lane_slots[1].cache.last_result = kByTiles;  // a marker
  run.run();
  read_frame_cache_results(*run.processor, results);
  EXPECT_EQ(results, (std::vector<uint8_t>{kSameFrame, kByTiles, kSameFrame}));
}

TEST(NativeResetBatch, EveryLaneIsDoneOnceWhateverTheWorkerCount) {
  for (const uint64_t threads : {uint64_t{1}, uint64_t{3}, uint64_t{8}}) {
    SCOPED_TRACE(threads);
    ResetRun run(13, 3, "chw", threads);
    // Selects 0, 2, 3, 5, 6, 8, 9, 11 and 12. Thirteen lanes do not divide evenly among 3 or 8
    // workers.
    for (uint64_t i = 0; i < 13; ++i) run.arrays.mask[i] = i % 3 != 1;
    run.run();
    for (uint64_t i = 0; i < 13; ++i) {
      if (i % 3 != 1) {
        // The count per lane catches a lane handed out twice as well as one left out.
        EXPECT_EQ(run.engine.count("reset", i), 1u);
        run.expect_reset(i);
      } else {
        EXPECT_EQ(run.engine.count("reset", i), 0u);
        run.expect_composed(i);
      }
    }
  }
}

}  // namespace
}  // namespace etg
