/*
 * Checks a cache that maps a key of sizes, crop and resize settings to a shared, read-only
 * preprocessing plan. Plans taken from the cache are compared with ones freshly built for the same
 * key, so a wrong hit shows up as a differing table or field. Pointer comparison tells a cached
 * plan from a rebuilt one, and the shared pointers held by the tests keep an address from being
 * reused by a later plan. Further tests cover eviction order, zero capacity and eight threads that
 * evict entries from under one another.
 */
#include "preprocess/plan_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace etg {
namespace {

// Byte equality of two tables (their entry types have no padding).
template <typename T>
bool same_table(const std::vector<T>& a, const std::vector<T>& b) {
  // The size test must come first, since memcmp reads a.size() entries from both tables. Two empty
  // tables count as equal without calling it: data() may then be null, which memcmp does not
  // accept even for length zero.
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(T)) == 0);
}

// Uses EXPECT throughout, so one run reports each compared field that differs, and the caller's
// SCOPED_TRACE tells which key it belongs to.
void expect_same_plan(const PreprocessPlan& a, const PreprocessPlan& b) {
  EXPECT_TRUE(same_table(a.nearest_rows, b.nearest_rows));
  EXPECT_TRUE(same_table(a.nearest_cols, b.nearest_cols));
  EXPECT_TRUE(same_table(a.bilinear_rows, b.bilinear_rows));
  EXPECT_TRUE(same_table(a.bilinear_cols, b.bilinear_cols));
  EXPECT_TRUE(same_table(a.area_taps, b.area_taps));
  EXPECT_TRUE(same_table(a.area_ranges, b.area_ranges));
  EXPECT_TRUE(same_table(a.pattern_taps, b.pattern_taps));
  EXPECT_TRUE(same_table(a.compact_pixels, b.compact_pixels));
  EXPECT_TRUE(same_table(a.tiles, b.tiles));
  EXPECT_EQ(a.raw_height, b.raw_height);
  EXPECT_EQ(a.raw_width, b.raw_width);
  EXPECT_EQ(a.source_height, b.source_height);
  EXPECT_EQ(a.source_width, b.source_width);
  EXPECT_EQ(a.out_height, b.out_height);
  EXPECT_EQ(a.out_width, b.out_width);
  EXPECT_EQ(a.out_channels, b.out_channels);
  EXPECT_EQ(a.crop.top, b.crop.top);
  EXPECT_EQ(a.crop.bottom, b.crop.bottom);
  EXPECT_EQ(a.crop.left, b.crop.left);
  EXPECT_EQ(a.crop.right, b.crop.right);
  EXPECT_EQ(a.area_divisor, b.area_divisor);
  EXPECT_EQ(a.mask_crop, b.mask_crop);
  EXPECT_EQ(a.packed_ok, b.packed_ok);
  EXPECT_EQ(a.algorithm, b.algorithm);
  EXPECT_EQ(a.crop_fill, b.crop_fill);
}

PlanKey key(uint64_t raw_h, uint64_t raw_w, uint64_t out_h, uint64_t out_w, uint64_t channels,
            Crop crop, bool mask, uint8_t fill, uint8_t algorithm) {
  return PlanKey{raw_h, raw_w, out_h, out_w, channels, crop, mask, fill, algorithm};
}

std::string describe(const PlanKey& k) {
  return std::to_string(k.raw_height) + "x" + std::to_string(k.raw_width) + " -> " +
         std::to_string(k.out_height) + "x" + std::to_string(k.out_width) + "x" +
         std::to_string(k.out_channels) + " crop " + std::to_string(k.crop.top) + "," +
         std::to_string(k.crop.bottom) + "," + std::to_string(k.crop.left) + "," +
         std::to_string(k.crop.right) + (k.mask_crop ? " mask" : "") + " fill " +
         std::to_string(k.crop_fill) + " alg " + std::to_string(k.algorithm);
}

// The four crop sides are non-zero, so one_field_changed() can alter a side by clearing it. The
// kept source is 30 - 1 - 2 = 27 rows by 40 - 3 - 4 = 33 columns.
const PlanKey kBase = key(30, 40, 12, 16, 1, {1, 2, 3, 4}, false, 0, kArea);

// The base key with one field changed, for every field of the key.
std::vector<PlanKey> one_field_changed() {
  // Twelve copies: five sizes, four crop sides, mask, fill and algorithm. Each entry changes a
  // different field, so the entries also differ from one another; a field added to the key needs
  // another entry here.
  std::vector<PlanKey> keys(12, kBase);
  keys[0].raw_height = 31;
  keys[1].raw_width = 41;
  keys[2].out_height = 13;
  keys[3].out_width = 17;
  keys[4].out_channels = 3;
  keys[5].crop.top = 0;
  keys[6].crop.bottom = 0;
  keys[7].crop.left = 0;
  keys[8].crop.right = 0;
  keys[9].mask_crop = true;
  keys[10].crop_fill = 9;
  keys[11].algorithm = kBilinear;
  return keys;
}

TEST(PlanCacheTest, CachedPlansHaveTheTablesOfFreshOnes) {
  const std::vector<PlanKey> keys = {
      kBase,
      key(240, 320, 84, 84, 1, {}, false, 0, kArea),  // with the palette-indexed tables
      key(240, 320, 84, 84, 3, {3, 2, 5, 4}, true, 7, kArea),
      key(240, 320, 84, 84, 3, {}, false, 0, kNearest),
      key(210, 160, 84, 84, 1, {}, false, 0, kArea),
      key(210, 160, 84, 84, 3, {10, 0, 0, 5}, false, 0, kBilinear),
      key(5, 7, 0, 3, 1, {}, false, 0, kArea),  // an empty output axis
  };
  // Room for the seven keys, so nothing has to be evicted and the second pass asks for plans
  // stored by the first. The size check at the end shows that repeated calls add no entries.
  PlanCache cache(keys.size());
  for (int pass = 0; pass < 2; ++pass) {
    for (const PlanKey& k : keys) {
      SCOPED_TRACE(describe(k) + ", pass " + std::to_string(pass));
      const std::shared_ptr<const PreprocessPlan> cached = cache.get(k);
      ASSERT_TRUE(cached);
      EXPECT_EQ(cache.find(k), cached);
      expect_same_plan(*cached, build_plan_for(k));
    }
  }
  EXPECT_EQ(cache.size(), keys.size());
}

TEST(PlanCacheTest, EveryFieldOfTheKeySelectsItsOwnPlan) {
  const std::vector<PlanKey> keys = one_field_changed();
  // One slot more than the changed keys need keeps the base plan from being evicted, so the last
  // check can demand the very same pointer.
  PlanCache cache(keys.size() + 1);
  const std::shared_ptr<const PreprocessPlan> base = cache.get(kBase);
  for (const PlanKey& k : keys) {
    SCOPED_TRACE(describe(k));
    EXPECT_FALSE(k == kBase);
    // A miss here proves that the changed field takes part in the lookup. find() reports it as
    // null and leaves the building to get().
    EXPECT_EQ(cache.find(k), nullptr);
    const std::shared_ptr<const PreprocessPlan> plan = cache.get(k);
    EXPECT_NE(plan, base);
    expect_same_plan(*plan, build_plan_for(k));
  }
  EXPECT_EQ(cache.get(kBase), base);
}

TEST(PlanCacheTest, HoldsAtMostItsCapacityDroppingTheLeastRecentlyUsed) {
  const std::vector<PlanKey> keys = one_field_changed();
  PlanCache cache(3);
  const auto first = cache.get(keys[0]);
  const auto second = cache.get(keys[1]);
  const auto third = cache.get(keys[2]);
  // find() counts as a use: from oldest to newest the order turns from 0, 1, 2 into 1, 2, 0, which
  // is why the next insertion drops keys[1] and not keys[0].
  EXPECT_EQ(cache.find(keys[0]), first);  // now the most recent
  const auto fourth = cache.get(keys[3]);  // drops keys[1]
  EXPECT_EQ(cache.size(), 3u);
  EXPECT_EQ(cache.find(keys[1]), nullptr);
  EXPECT_EQ(cache.find(keys[0]), first);
  EXPECT_EQ(cache.find(keys[2]), third);
  EXPECT_EQ(cache.find(keys[3]), fourth);
  // A dropped plan stays usable by whoever holds it.
  expect_same_plan(*second, build_plan_for(keys[1]));

  // With capacity zero, get() still hands over a plan; the cache just keeps nothing.
  PlanCache none(0);
  EXPECT_TRUE(none.get(kBase));
  EXPECT_EQ(none.size(), 0u);
}

TEST(PlanCacheTest, ThreadsSharingTheCacheGetEqualPlans) {
  const std::vector<PlanKey> keys = one_field_changed();
  PlanCache cache(4);  // fewer entries than keys: plans are dropped while in use
  // Sized before the threads start, so each thread appends to its own inner vector without a lock.
  std::vector<std::vector<std::shared_ptr<const PreprocessPlan>>> got(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    threads.emplace_back([&, t] {
      // Thread t starts at key t % 6, so neighbouring threads run through the six keys out of
      // step.
      for (int i = 0; i < 60; ++i) got[t].push_back(cache.get(keys[(t + i) % 6]));
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.size(), 4u);
  std::vector<PreprocessPlan> fresh;
  for (size_t k = 0; k < 6; ++k) fresh.push_back(build_plan_for(keys[k]));
  for (size_t t = 0; t < got.size(); ++t) {
    // A step of 7 is 1 modulo 6, so the nine sampled calls (0, 7, up to 56) move through
    // successive keys and cover all six.
    for (size_t i = 0; i < got[t].size(); i += 7) {
      SCOPED_TRACE("thread " + std::to_string(t) + ", call " + std::to_string(i));
      expect_same_plan(*got[t][i], fresh[(t + i) % 6]);
    }
  }
}

}  // namespace
}  // namespace etg
