// The background-prefill switch is process-wide and read once, so it gets its
// own executable: the variable is set (to the empty string) after start-up and
// before the first cached call, which is when the switch must be read.
#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "preprocess/cached_indexed.h"
#include "preprocess/lane_cache.h"
#include "preprocess/shared_tiles.h"
#include "support/indexed_sequences.h"

namespace etg {
namespace {

constexpr const char* kVariable = "ENV_TRELKIN_GORSE_DISABLE_BACKGROUND_PREFILL";

class EmptyVariableEnvironment : public ::testing::Environment {
 public:
  // The last argument makes setenv replace a value inherited from the shell, so the tests do not
  // depend on how they are started.
  void SetUp() override { setenv(kVariable, "", 1); }
};

// Registered during static initialisation, so SetUp() runs before the first test. GoogleTest owns
// the object and deletes it; the variable exists just to make the call happen.
const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new EmptyVariableEnvironment);

// Runs first: several lanes reach the tile-by-tile path with a background at once.
TEST(PrefillSwitchTest, EmptyValueSwitchesPrefillOffForConcurrentFirstUsers) {
  constexpr size_t kLanes = 6;
  const PreprocessPlan plan = test::indexed_area_plan();
  test::FramePool pool(plan, 303);
  SharedTileBuckets buckets = new_shared_tile_buckets();
  LaneSlotArray lanes =
      new_lane_slots(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize, kSpecialOutSize, kLanes);
  // The count must equal the number of threads, or arrive_and_wait() would block for good.
  // Releasing the lanes together lets their first reads of the switch overlap.
  std::barrier start(kLanes);
  std::vector<test::SequenceReport> reports(kLanes);
  std::vector<std::thread> threads;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    threads.emplace_back([&, lane] {
      test::SequenceGenerator generator(lane, test::BackgroundUse::kAlways, pool.palette_count());
      start.arrive_and_wait();
      // Each thread holds its own lane's lock for the whole sequence, so the lanes never wait for
      // one another here; what they share is the tile buckets.
      std::lock_guard hold(lanes[lane].lock);
      reports[lane] = test::run_sequence(plan, pool, generator, 60, lanes[lane].cache, buckets);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (const test::SequenceReport& report : reports) {
    EXPECT_EQ(report.mismatches, 0u) << report.first_mismatch;
    // Without this check the test could pass without having gone through the tile-by-tile path at
    // all.
    EXPECT_GT(report.outcomes[kByTiles], 0u);
  }
  EXPECT_FALSE(background_prefill_enabled());
}

TEST(PrefillSwitchTest, LaterChangesOfTheEnvironmentHaveNoEffect) {
  EXPECT_FALSE(background_prefill_enabled());
  unsetenv(kVariable);
  // init_background_prefill_flag() reads the environment anew and sees the variable gone, while
  // background_prefill_enabled() keeps the value of its first read.
  EXPECT_TRUE(init_background_prefill_flag());
  EXPECT_FALSE(background_prefill_enabled());
  setenv(kVariable, "1", 1);
  EXPECT_FALSE(background_prefill_enabled());
  // Puts back the value set by the environment object, so later tests find the variable as they
  // expect it.
  setenv(kVariable, "", 1);
}

// With prefill off, background tiles are copied tile by tile from the slot.
using PropertyParam = std::tuple<test::BackgroundUse, bool>;

class PrefillOffPropertyTest : public ::testing::TestWithParam<PropertyParam> {};

TEST_P(PrefillOffPropertyTest, EveryOutcomeDeliversTheUncachedFrame) {
  const auto& [use, with_shared] = GetParam();
  // A precondition: with prefill on, the sequences below would exercise a different path.
  ASSERT_FALSE(background_prefill_enabled());
  for (const Crop& crop : {Crop{0, 0, 0, 0}, Crop{3, 2, 5, 4}}) {
    const PreprocessPlan plan = test::indexed_area_plan(crop);
    test::FramePool pool(plan, 404);
    SharedTileBuckets buckets = new_shared_tile_buckets();
    LaneSlotArray lanes =
        new_lane_slots(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize, kSpecialOutSize, 1);
    test::SequenceGenerator generator(8, use, pool.palette_count());
    const test::SequenceReport report =
        test::run_sequence(plan, pool, generator, 300, lanes[0].cache,
                           with_shared ? std::span(buckets) : std::span<SharedTileBucket>());
    EXPECT_EQ(report.mismatches, 0u) << report.first_mismatch;
    // All four outcomes must turn up within the 300 frames, so that zero mismatches says something
    // about each of them, for both crops.
    for (size_t outcome = 0; outcome < 4; ++outcome) {
      EXPECT_GT(report.outcomes[outcome], 0u) << "outcome " << outcome << " never occurred";
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Sequences, PrefillOffPropertyTest,
                         ::testing::Combine(::testing::Values(test::BackgroundUse::kAlways,
                                                              test::BackgroundUse::kMixed),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<PropertyParam>& param) {
                           // Suffixes must be unique, so both parameters go into the name; the
                           // four combinations differ in background use or in _Shared against
                           // _LaneOnly.
                           return std::string(test::background_use_name(std::get<0>(param.param))) +
                                  (std::get<1>(param.param) ? "_Shared" : "_LaneOnly");
                         });

}  // namespace
}  // namespace etg
