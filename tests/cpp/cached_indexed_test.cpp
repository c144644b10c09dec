/*
 * Checks a cached frame preprocessor by comparing its output with that of the uncached kernel and
 * by reading the cache state after a call. Most tests build frames from a pool of tile variants,
 * pass them through one lane's cache and check the reported outcome: rebuilt, same frame, recent
 * hit or by tiles. Calls on a lane share its cache, so their order decides the outcomes. To learn
 * where a tile came from, several tests invert a stored copy and see whether the inverted bytes
 * are delivered. Later tests run long generated sequences, at the end on several threads that
 * share tile buckets.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.h"
#include "preprocess/cached_indexed.h"
#include "preprocess/lane_cache.h"
#include "preprocess/shared_tiles.h"
#include "support/guarded_buffer.h"
#include "support/indexed_sequences.h"

namespace etg {
namespace {

using test::Bytes;
using test::FramePool;
using test::FrameRecipe;
using test::palette_of;
using test::uncached_output;

// A lane array holding a single new lane. Callers keep a reference to its cache, so the array has
// to outlive that reference.
LaneSlotArray one_lane() {
  return new_lane_slots(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize, kSpecialOutSize, 1);
}

// Runs one cached call and checks the delivered frame against the uncached kernel.
uint8_t run_cached(const PreprocessPlan& plan, LaneFrameCache& cache, const Bytes& frame,
                   const Bytes& palette, std::optional<BackgroundInfo> background = std::nullopt,
                   std::span<SharedTileBucket> shared = {}) {
  // The guards on both sides of the output show a write outside it, which a comparison of the
  // contents alone would miss.
  test::GuardedBuffer out(kIndexedOutputBytes);
  // A missing background is passed as a null pointer, which is what keeps the call out of tile
  // mode.
  preprocess_indexed_frame_cached(plan, frame, palette_of(palette), cache, out.span(), shared,
                                  background ? &*background : nullptr);
  EXPECT_TRUE(out.guards_intact());
  EXPECT_EQ(out.contents(), uncached_output(plan, frame, palette));
  // Returns the outcome rather than the pixels. A test that poisons a tile and expects it to be
  // delivered has to call the kernel directly, because the comparison above would fail.
  return cache.last_result;
}

// Copies tile t out of a full output image, row by row. The tile's bounds are half open, and
// kSpecialOutSize is the row stride.
Bytes output_tile(const PreprocessPlan& plan, const Bytes& output, size_t t) {
  const FrameTile& tile = plan.tiles[t];
  Bytes bytes;
  for (uint64_t r = tile.out_row_begin; r < tile.out_row_end; ++r) {
    for (uint64_t c = tile.out_col_begin; c < tile.out_col_end; ++c) {
      bytes.push_back(output[r * kSpecialOutSize + c]);
    }
  }
  return bytes;
}

// Inverts the bytes of tile t in a stored output image. An inverted byte differs from the original
// whatever its value, so a tile served from the store can be told from one computed again.
void poison_output_tile(const PreprocessPlan& plan, std::vector<uint8_t>& output, size_t t) {
  const FrameTile& tile = plan.tiles[t];
  for (uint64_t r = tile.out_row_begin; r < tile.out_row_end; ++r) {
    for (uint64_t c = tile.out_col_begin; c < tile.out_col_end; ++c) {
      output[r * kSpecialOutSize + c] = static_cast<uint8_t>(~output[r * kSpecialOutSize + c]);
    }
  }
}

// Fixture with one plan, a pool of frames made for it and one new lane. The cache starts empty in
// each test, so the first frame a test sends through it is a rebuild.
class CachedIndexedTest : public ::testing::Test {
 protected:
  CachedIndexedTest() : plan_(test::indexed_area_plan()), pool_(plan_, 7) {}

  // Frame with tile t (and more) replaced by the given variants.
  Bytes frame(std::initializer_list<std::pair<size_t, uint8_t>> variants, size_t image = 0) {
    // Tiles that are not listed keep the recipe's default variant, so frame({}) is the base frame
    // and two calls with the same image differ only in the tiles named.
    FrameRecipe recipe;
    recipe.image = image;
    for (auto [t, v] : variants) recipe.variant[t] = v;
    return pool_.assemble(recipe);
  }

  // Declaration order matters here: pool_ is built from plan_, and cache_ refers into lanes_, so
  // both plan_ and lanes_ must be initialised before their users.
  PreprocessPlan plan_;
  FramePool pool_;
  LaneSlotArray lanes_ = one_lane();
  LaneFrameCache& cache_ = lanes_[0].cache;
};

// ---------------------------------------------------------------------------
// Outcome sequences

struct Call {
  char frame;      // Z all zero, A, B distinct
  size_t palette;  // 0, 1 random, 2 all zero
  std::optional<BackgroundInfo> background;
  // Expected last_result: 0 rebuilt, 1 same frame, 2 recent hit, 3 by tiles.
  uint8_t outcome;
  bool tile_mode_after;
};

// A named series of calls made on one lane. The name becomes part of the test name, so it may hold
// only letters and digits.
struct OutcomeCase {
  const char* name;
  std::vector<Call> calls;
};

// Bit t set marks tile t as dynamic, here tiles 3, 10, 11 and 40. The other tiles are promised to
// be unchanged for as long as the slot and generation stay the same.
constexpr uint64_t kMask =
    (uint64_t{1} << 3) | (uint64_t{1} << 10) | (uint64_t{1} << 11) | (uint64_t{1} << 40);
// The fields are the slot number, the generation and the dynamic mask, so this is slot 4 at
// generation 1.
constexpr BackgroundInfo kGen1{4, 1, kMask};
constexpr BackgroundInfo kGen2{4, 2, kMask};
// Slot and generation as in kGen1 with one more mask bit, 50. A cache that left this bit out of
// its comparison would report the same frame where the sequence below expects by tiles.
constexpr BackgroundInfo kGen1HighBit{4, 1, kMask | (uint64_t{1} << 50)};

class OutcomeSequenceTest : public ::testing::TestWithParam<OutcomeCase> {};

// Plays the calls of one case on a single lane. Each expected outcome depends on the calls before
// it, so a wrong early step can make later ones fail too.
TEST_P(OutcomeSequenceTest, ReportsEachOutcomeAndDeliversTheUncachedFrame) {
  const PreprocessPlan plan = test::indexed_area_plan();
  FramePool pool(plan, 11);
  FrameRecipe a;
  FrameRecipe b;
  // A and B differ in tiles 10 and 30 and agree elsewhere, so going from one to the other is a
  // change of a few tiles under the same palette.
  b.variant[10] = 1;
  b.variant[30] = 3;
  const std::map<char, Bytes> frames = {
      {'Z', Bytes(kIndexedFrameBytes, 0)}, {'A', pool.assemble(a)}, {'B', pool.assemble(b)}};
  const std::vector<Bytes> palettes = {pool.palette(0), pool.palette(1), Bytes(kPaletteBytes, 0)};
  LaneSlotArray lanes = one_lane();
  LaneFrameCache& cache = lanes[0].cache;
  EXPECT_EQ(cache.last_result, kRebuilt);
  for (size_t i = 0; i < GetParam().calls.size(); ++i) {
    const Call& call = GetParam().calls[i];
    SCOPED_TRACE("call " + std::to_string(i) + " frame " + call.frame);
    EXPECT_EQ(
        run_cached(plan, cache, frames.at(call.frame), palettes[call.palette], call.background),
        call.outcome);
    // Tile mode follows the call that last set the state: a same-frame call that brings a
    // background leaves it off, as BackgroundOutsideTileModeIsStillTheSameFrame expects.
    EXPECT_EQ(cache.tile_mode, call.tile_mode_after);
  }
}

// How the longest case runs: kGen1 rebuilds and then repeats as the same frame. kGen2 and the
// extra mask bit are new states for identical pixels, so both go by tiles and push the earlier
// states into the recent list. Returning to kGen1 finds its state there. Without a background none
// of these states fits, so the frame goes by tiles once more and then counts as the same frame. In
// the palette case, A is rebuilt although it was a recent frame, because stored outputs belong to
// the old palette.
INSTANTIATE_TEST_SUITE_P(
    Sequences, OutcomeSequenceTest,
    ::testing::Values(
        // Zero frame and zero palette match the zero-filled cache, yet the lane is new.
        OutcomeCase{"FirstCallRebuildsEvenWhenAllZero",
                    {{'Z', 2, {}, 0, false}, {'Z', 2, {}, 1, false}}},
        OutcomeCase{"SameFrameTwice", {{'A', 0, {}, 0, false}, {'A', 0, {}, 1, false}}},
        OutcomeCase{"AlternatingFramesSwapThroughRecent",
                    {{'A', 0, {}, 0, false},
                     {'B', 0, {}, 3, false},
                     {'A', 0, {}, 2, false},
                     {'B', 0, {}, 2, false},
                     {'A', 0, {}, 2, false}}},
        OutcomeCase{"PaletteChangeRebuildsAndForgetsRecentFrames",
                    {{'A', 0, {}, 0, false},
                     {'B', 0, {}, 3, false},
                     {'A', 1, {}, 0, false},
                     {'B', 1, {}, 3, false},
                     {'A', 1, {}, 2, false}}},
        OutcomeCase{"BackgroundOutsideTileModeIsStillTheSameFrame",
                    {{'A', 0, {}, 0, false}, {'A', 0, kGen1, 1, false}}},
        OutcomeCase{"TileModeSameFrameNeedsGenerationAndWholeMask",
                    {{'A', 0, kGen1, 0, true},
                     {'A', 0, kGen1, 1, true},
                     {'A', 0, kGen2, 3, true},
                     {'A', 0, kGen1HighBit, 3, true},
                     {'A', 0, kGen1, 2, true},
                     // Tile-mode states need a background: neither current nor recent.
                     {'A', 0, {}, 3, false},
                     {'A', 0, {}, 1, false}}}),
    [](const ::testing::TestParamInfo<OutcomeCase>& param) {
      return std::string(param.param.name);
    });

// ---------------------------------------------------------------------------
// Recent frames

TEST_F(CachedIndexedTest, MissesFillFourEntriesThenReplaceCyclicallyRegardlessOfHits) {
  std::vector<Bytes> f;
  // Frame i has variant 1 in tile 5 * i, so f[3] changes tile 15 and f[7] tile 35. No two frames
  // are equal, and a first use cannot be a whole-frame hit.
  for (uint8_t i = 0; i < 8; ++i) f.push_back(frame({{size_t{5} * i, 1}}));
  const Bytes& palette = pool_.palette(0);
  auto holds = [&](size_t entry, const Bytes& expected) {
    return cache_.recent[entry].saved_source == expected;
  };
  EXPECT_EQ(run_cached(plan_, cache_, f[1], palette), kRebuilt);
  // Each miss moves the lane's previous frame into the recent list: f[2] stores f[1] in entry 0,
  // and so on until f[5] stores f[4] in entry 3. The lane itself then holds f[5].
  for (size_t i = 2; i <= 5; ++i) EXPECT_EQ(run_cached(plan_, cache_, f[i], palette), kByTiles);
  ASSERT_EQ(cache_.recent.size(), 4u);
  for (size_t e = 0; e < 4; ++e) EXPECT_TRUE(holds(e, f[e + 1])) << "entry " << e;
  EXPECT_EQ(cache_.recent_victim, 0u);

  // The list is full, so the lane's f[5] overwrites entry 0, the oldest, and the victim moves on
  // to entry 1.
  EXPECT_EQ(run_cached(plan_, cache_, f[6], palette), kByTiles);
  EXPECT_TRUE(holds(0, f[5]));
  for (size_t e = 1; e < 4; ++e) EXPECT_TRUE(holds(e, f[e + 1])) << "entry " << e;
  EXPECT_EQ(cache_.recent_victim, 1u);

  // A hit exchanges the lane's frame into the entry and leaves the victim alone.
  EXPECT_EQ(run_cached(plan_, cache_, f[3], palette), kRecentHit);
  // Entry 2 held f[3]. After the hit the lane has f[3], and the entry has f[6], the frame the lane
  // held before.
  EXPECT_TRUE(holds(2, f[6]));
  EXPECT_EQ(cache_.recent_victim, 1u);
  EXPECT_EQ(run_cached(plan_, cache_, f[7], palette), kByTiles);
  // The miss on f[7] stores the lane's f[3] in entry 1, where f[2] was. Had the hit moved the
  // victim, another entry would have been replaced.
  EXPECT_TRUE(holds(1, f[3]));
  EXPECT_EQ(cache_.recent_victim, 2u);
}

TEST_F(CachedIndexedTest, RecentHitExchangesBuffersInsteadOfCopying) {
  const Bytes a = frame({});
  const Bytes b = frame({{20, 1}});
  run_cached(plan_, cache_, a, pool_.palette(0));
  run_cached(plan_, cache_, b, pool_.palette(0));
  // The lane now holds b and entry 0 holds a. Addresses are compared because copying between
  // buffers of equal size would give the right contents but leave the addresses where they were.
  const uint8_t* lane_output = cache_.saved_output.data();
  const uint8_t* lane_source = cache_.saved_source.data();
  const uint8_t* entry_output = cache_.recent[0].saved_output.data();
  const uint8_t* entry_source = cache_.recent[0].saved_source.data();
  EXPECT_EQ(run_cached(plan_, cache_, a, pool_.palette(0)), kRecentHit);
  EXPECT_EQ(cache_.saved_output.data(), entry_output);
  EXPECT_EQ(cache_.saved_source.data(), entry_source);
  EXPECT_EQ(cache_.recent[0].saved_output.data(), lane_output);
  EXPECT_EQ(cache_.recent[0].saved_source.data(), lane_source);
}

TEST_F(CachedIndexedTest, SteadyStateReusesTheSameBuffers) {
  // Plain frames, and frames over background key 0 that differ only in dynamic tiles.
  constexpr size_t kDynamic[] = {3, 10, 11, 40};
  std::vector<FrameRecipe> recipes;
  for (uint8_t i = 0; i < 8; ++i) {
    FrameRecipe recipe;
    recipe.has_background = i % 2 == 1;
    recipe.dynamic_mask = recipe.has_background ? kMask : 0;
    // Tile and variant together make the eight recipes distinct: i = 0 gives tile 3 variant 1, i =
    // 4 gives tile 3 variant 3, i = 7 gives tile 40 variant 4.
    recipe.variant[kDynamic[i % 4]] = static_cast<uint8_t>(1 + i / 2);
    recipes.push_back(recipe);
  }
  const Bytes& palette = pool_.palette(1);
  auto call = [&](const FrameRecipe& recipe) {
    run_cached(plan_, cache_, pool_.assemble(recipe), palette, pool_.background(recipe));
  };
  auto buffers = [&] {
    // A set ignores which role a buffer plays. Hits swap buffers between the lane and its entries,
    // so comparing position by position would fail although nothing new was allocated.
    std::set<const uint8_t*> set = {cache_.saved_source.data(), cache_.saved_output.data(),
                                    cache_.background_slots[0].background_output.data()};
    for (const CachedFrame& entry : cache_.recent) {
      set.insert(entry.saved_source.data());
      set.insert(entry.saved_output.data());
    }
    return set;
  };
  // Warm-up: eight distinct frames fill the four entries and the background slot, so the buffers
  // counted below exist before the random calls start.
  for (const FrameRecipe& recipe : recipes) call(recipe);
  ASSERT_EQ(cache_.recent.size(), 4u);
  const std::set<const uint8_t*> before = buffers();
  // Two lane buffers, one background image and two buffers for each of four entries: 2 + 1 + 8 =
  // 11. A smaller count would mean that two roles share a buffer or that several are still
  // unallocated.
  EXPECT_EQ(before.size(), 11u);
  std::mt19937_64 rng(3);
  for (size_t i = 0; i < 60; ++i) call(recipes[rng() % recipes.size()]);
  EXPECT_EQ(buffers(), before);
}

// ---------------------------------------------------------------------------
// Tiles whose sampled bytes agree

TEST_F(CachedIndexedTest, HashMatchWithDifferentSourceIsRecomputedInTheLaneLookup) {
  constexpr size_t kTile = 24;
  const Bytes a = frame({{kTile, 1}});
  const Bytes a2 = frame({{kTile, 2}});  // same sampled bytes, other interior
  // These checks prove the setup: the frame and tile hashes must collide while the outputs differ.
  // Otherwise the test could pass without reaching the comparison of source bytes.
  ASSERT_EQ(indexed_frame_hash(a), indexed_frame_hash(a2));
  ASSERT_EQ(indexed_tile_hash(plan_, a, kTile), indexed_tile_hash(plan_, a2, kTile));
  ASSERT_NE(output_tile(plan_, uncached_output(plan_, a, pool_.palette(0)), kTile),
            output_tile(plan_, uncached_output(plan_, a2, pool_.palette(0)), kTile));
  EXPECT_EQ(run_cached(plan_, cache_, a, pool_.palette(0)), kRebuilt);
  // Were A's tile reused, the inverted bytes would show.
  poison_output_tile(plan_, cache_.saved_output, kTile);
  // run_cached compares with the uncached output, so trusting the hash alone would deliver A's
  // inverted tile and fail there.
  EXPECT_EQ(run_cached(plan_, cache_, a2, pool_.palette(0)), kByTiles);
}

TEST_F(CachedIndexedTest, LaneLookupTakesMatchingTilesFromRecentFrames) {
  const Bytes a = frame({{24, 1}});
  const Bytes b = frame({{24, 1}, {30, 3}});
  run_cached(plan_, cache_, a, pool_.palette(0));
  // A copy taken before the poisoning, which changes saved_output in place.
  const Bytes expected_a = cache_.saved_output;
  poison_output_tile(plan_, cache_.saved_output, 24);
  test::GuardedBuffer out(kIndexedOutputBytes);
  preprocess_indexed_frame_cached(plan_, b, palette_of(pool_.palette(0)), cache_, out.span(), {},
                                  nullptr);
  EXPECT_EQ(cache_.last_result, kByTiles);
  // Tile 24 came from the recent frame (poisoned), tile 30 was computed.
  Bytes poisoned_tile = output_tile(plan_, expected_a, 24);
  for (uint8_t& v : poisoned_tile) v = static_cast<uint8_t>(~v);
  EXPECT_EQ(output_tile(plan_, out.contents(), 24), poisoned_tile);
  EXPECT_EQ(output_tile(plan_, out.contents(), 30),
            output_tile(plan_, uncached_output(plan_, b, pool_.palette(0)), 30));
}

// Variants 1 and 2 of a tile hash alike: the lane lookup must pass over the
// recent frame holding the other variant and take the first one holding the
// same bytes, whichever screens it uses.
TEST_F(CachedIndexedTest, EqualHashVersionsOfATileAreToldApartInTheLaneLookup) {
  constexpr size_t kTile = 23;
  // This second tile gets a new variant in each later frame, so the whole frame matches neither
  // the lane nor a recent entry and the lookup has to go tile by tile.
  constexpr size_t kOther = 5;
  const Bytes& palette = pool_.palette(1);
  LaneSlotArray lanes = one_lane();
  LaneFrameCache& cache = lanes[0].cache;
  EXPECT_EQ(run_cached(plan_, cache, frame({}), palette), kRebuilt);
  EXPECT_EQ(run_cached(plan_, cache, frame({{kTile, 1}, {kOther, 1}}), palette), kByTiles);
  EXPECT_EQ(run_cached(plan_, cache, frame({{kTile, 2}, {kOther, 2}}), palette), kByTiles);
  // Recent frames now: the empty frame, variant 1, variant 2.
  ASSERT_EQ(cache.recent.size(), 2u);
  // Variant 1 is in recent entry 1, while variant 2 is still the lane's own frame and joins the
  // recent list at the next miss. Both copies are inverted so that either can be recognised when
  // it is delivered.
  poison_output_tile(plan_, cache.recent[1].saved_output, kTile);
  poison_output_tile(plan_, cache.saved_output, kTile);
  const Bytes variant_1 = output_tile(plan_, cache.recent[1].saved_output, kTile);
  const Bytes variant_2 = output_tile(plan_, cache.saved_output, kTile);

  test::GuardedBuffer out(kIndexedOutputBytes);
  preprocess_indexed_frame_cached(plan_, frame({{kTile, 1}, {kOther, 3}}), palette_of(palette),
                                  cache, out.span(), {}, nullptr);
  EXPECT_EQ(cache.last_result, kByTiles);
  // Getting exactly variant_1 shows two things: the tile was reused, since a computed one would
  // not be inverted, and it came from the entry with the same source bytes.
  EXPECT_EQ(output_tile(plan_, out.contents(), kTile), variant_1);
  preprocess_indexed_frame_cached(plan_, frame({{kTile, 2}, {kOther, 4}}), palette_of(palette),
                                  cache, out.span(), {}, nullptr);
  EXPECT_EQ(cache.last_result, kByTiles);
  EXPECT_EQ(output_tile(plan_, out.contents(), kTile), variant_2);
  EXPECT_TRUE(out.guards_intact());
}

// Three lanes share one set of buckets. Lane 0 fills the bucket, lane 1 brings a tile with an
// equal hash but other bytes, and lane 2 asks for the stored tile. Each starts with the base
// frame, so that kTile is the one tile its own recent frame cannot supply.
TEST_F(CachedIndexedTest, HashMatchWithDifferentSourceIsRecomputedInTheSharedLookup) {
  constexpr size_t kTile = 17;
  SharedTileBuckets buckets = new_shared_tile_buckets();
  const Bytes z = frame({});
  const Bytes a = frame({{kTile, 1}});
  const Bytes a2 = frame({{kTile, 2}});
  const Bytes& palette = pool_.palette(2);
  LaneSlotArray lanes =
      new_lane_slots(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize, kSpecialOutSize, 3);
  EXPECT_EQ(run_cached(plan_, lanes[0].cache, z, palette, {}, buckets), kRebuilt);
  EXPECT_EQ(run_cached(plan_, lanes[0].cache, a, palette, {}, buckets), kByTiles);
  ASSERT_EQ(buckets[kTile].entries.size(), 1u);
  // Only tile kTile missed the lane's recent frame.
  for (size_t t = 0; t < kTileCount; ++t) {
    if (t != kTile) {
      EXPECT_TRUE(buckets[t].entries.empty()) << "bucket " << t;
    }
  }
  Bytes& shared_tile = buckets[kTile].entries[0].tile_output;
  for (uint8_t& v : shared_tile) v = static_cast<uint8_t>(~v);

  // Lane 1 meets A's entry with the same hash but other bytes: recomputed and added.
  EXPECT_EQ(run_cached(plan_, lanes[1].cache, z, palette, {}, buckets), kRebuilt);
  EXPECT_EQ(run_cached(plan_, lanes[1].cache, a2, palette, {}, buckets), kByTiles);
  // The bucket now has two entries with the same hash, one for each source, so a lookup has to
  // compare bytes to choose between them.
  EXPECT_EQ(buckets[kTile].entries.size(), 2u);

  // Lane 2 asks for A itself: served from the (poisoned) entry, nothing added.
  run_cached(plan_, lanes[2].cache, z, palette, {}, buckets);
  // Called directly, because the delivered tile is expected to be the inverted one and run_cached
  // would reject it.
  test::GuardedBuffer out(kIndexedOutputBytes);
  preprocess_indexed_frame_cached(plan_, a, palette_of(palette), lanes[2].cache, out.span(),
                                  buckets, nullptr);
  EXPECT_EQ(output_tile(plan_, out.contents(), kTile), shared_tile);
  EXPECT_EQ(buckets[kTile].entries.size(), 2u);
}

// ---------------------------------------------------------------------------
// Background slots

TEST_F(CachedIndexedTest, RebuildStoresBackgroundTilesInTheSlot) {
  const Bytes a = frame({{3, 1}});
  run_cached(plan_, cache_, a, pool_.palette(0), BackgroundInfo{4, 9, kMask});
  const BackgroundSlot& slot = cache_.background_slots[4];
  EXPECT_EQ(slot.generation, 9u);
  // Only the static tiles count as valid. Dynamic tiles may change within a generation, so they
  // are not kept in the slot.
  EXPECT_EQ(slot.valid_tiles, kAllTilesMask & ~kMask);
  ASSERT_EQ(slot.background_output.size(), kIndexedOutputBytes);
  const Bytes expected = uncached_output(plan_, a, pool_.palette(0));
  for (size_t t = 0; t < kTileCount; ++t) {
    // Dynamic tiles are skipped because the slot makes no promise about their bytes.
    if ((kMask >> t) & 1) continue;
    EXPECT_EQ(output_tile(plan_, slot.background_output, t), output_tile(plan_, expected, t))
        << "tile " << t;
  }
}

TEST_F(CachedIndexedTest, BackgroundTilesComeFromTheSlotWithZeroHashes) {
  const Bytes a = frame({{3, 1}});
  // Tiles 3 and 10 are both in kMask, so this change keeps the promise that static tiles stay the
  // same.
  const Bytes b = frame({{3, 2}, {10, 4}});  // differs only in dynamic tiles
  const BackgroundInfo background{4, 1, kMask};
  run_cached(plan_, cache_, a, pool_.palette(0), background);
  // The cache relies on the promise: a changed slot image shows in the output.
  poison_output_tile(plan_, cache_.background_slots[4].background_output, 0);
  test::GuardedBuffer out(kIndexedOutputBytes);
  preprocess_indexed_frame_cached(plan_, b, palette_of(pool_.palette(0)), cache_, out.span(), {},
                                  &background);
  EXPECT_EQ(cache_.last_result, kByTiles);
  const Bytes expected = uncached_output(plan_, b, pool_.palette(0));
  Bytes poisoned = output_tile(plan_, expected, 0);
  for (uint8_t& v : poisoned) v = static_cast<uint8_t>(~v);
  EXPECT_EQ(output_tile(plan_, out.contents(), 0), poisoned);
  // Starts at 1 because tile 0 was poisoned and has been checked above.
  for (size_t t = 1; t < kTileCount; ++t) {
    EXPECT_EQ(output_tile(plan_, out.contents(), t), output_tile(plan_, expected, t))
        << "tile " << t;
    // A static tile is taken from the slot without being hashed and records 0. A dynamic tile must
    // have a nonzero hash. The two sides are equal exactly when both hold.
    EXPECT_EQ(cache_.tile_hashes[t] == 0, ((kMask >> t) & 1) == 0) << "tile " << t;
  }
}

TEST_F(CachedIndexedTest, NewGenerationInvalidatesTheSlotAndStoresAgain) {
  const Bytes a = frame({{3, 1}});
  // Tile 20 is static, so this change is legitimate only together with a new generation.
  const Bytes c = frame({{3, 1}, {20, 2}}, 1);  // another background
  run_cached(plan_, cache_, a, pool_.palette(0), BackgroundInfo{4, 1, kMask});
  EXPECT_EQ(run_cached(plan_, cache_, c, pool_.palette(0), BackgroundInfo{4, 2, kMask}), kByTiles);
  const BackgroundSlot& slot = cache_.background_slots[4];
  EXPECT_EQ(slot.generation, 2u);
  EXPECT_EQ(slot.valid_tiles, kAllTilesMask & ~kMask);
  const Bytes expected = uncached_output(plan_, c, pool_.palette(0));
  // Tile 20 differs between a and c, so an image left over from generation 1 would show here.
  EXPECT_EQ(output_tile(plan_, slot.background_output, 20), output_tile(plan_, expected, 20));
  // A partly valid slot of the right generation supplies what it has.
  EXPECT_EQ(run_cached(plan_, cache_, c, pool_.palette(0),
                       BackgroundInfo{4, 2, kMask & ~(uint64_t{1} << 10)}),
            kByTiles);
  // The last mask makes tile 10 static, but the slot had no valid copy of it. The tile is computed
  // and stored, which adds bit 10 while the bits already valid stay set.
  EXPECT_EQ(cache_.background_slots[4].valid_tiles, (kAllTilesMask & ~kMask) | (uint64_t{1} << 10));
}

TEST_F(CachedIndexedTest, AllDynamicGenerationZeroOnAnUnusedSlotNeedsNoImage) {
  const Bytes a = frame({});
  const Bytes b = frame({{12, 3}});
  run_cached(plan_, cache_, a, pool_.palette(0));
  EXPECT_EQ(run_cached(plan_, cache_, b, pool_.palette(0), BackgroundInfo{9, 0, kAllTilesMask}),
            kByTiles);
  // With every tile dynamic there is nothing to read from the slot or store in it, so its image
  // stays unallocated.
  EXPECT_TRUE(cache_.background_slots[9].background_output.empty());
  EXPECT_EQ(cache_.background_slots[9].valid_tiles, 0u);
}

// ---------------------------------------------------------------------------
// Hashes and faults

uint64_t reference_frame_hash(const Bytes& frame) {
  // A separate statement of the frame hash, so that a change to the kernel's version is noticed.
  // It takes 64 evenly spaced bytes: in a frame of 6400 bytes they would lie at 0, 100, 200 and so
  // on up to 6300.
  uint64_t h = 0x243f6a8885a308d3;
  for (size_t i = 0; i < 64; ++i) {
    const uint64_t b = frame[i * frame.size() / 64];
    const uint64_t x = h ^ (b * 0x9e3779b97f4a7c15);
    // A left rotation by 13, since 13 + 51 = 64, followed by a multiplication that wraps modulo
    // 2^64.
    h = ((x << 13) | (x >> 51)) * 0xbf58476d1ce4e5b9;
  }
  return h;
}

// The tile index is part of the starting value. Each step maps different states to different
// states, so two tiles with equal samples, and equally many of them, still get different hashes.
// The offsets count from the start of the whole frame, not of the tile.
uint64_t reference_tile_hash(const FrameTile& tile, uint64_t t, const Bytes& frame) {
  uint64_t h = t ^ 0x9e3779b97f4a7c15;
  for (uint32_t offset : tile.sample_offsets) {
    const uint64_t x = h ^ (uint64_t{frame[offset]} * 0xbf58476d1ce4e5b9);
    h = ((x << 11) | (x >> 53)) * 0x94d049bb133111eb;
  }
  return h;
}

TEST_F(CachedIndexedTest, RebuildRecordsFrameAndTileHashes) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 3; ++round) {
    // A new lane in each round, so that the hashes recorded are those of a rebuild.
    LaneSlotArray lanes = one_lane();
    const Bytes f = test::random_bytes(rng, kIndexedFrameBytes);
    run_cached(plan_, lanes[0].cache, f, pool_.palette(0));
    EXPECT_EQ(lanes[0].cache.frame_hash, reference_frame_hash(f));
    for (size_t t = 0; t < kTileCount; ++t) {
      EXPECT_EQ(lanes[0].cache.tile_hashes[t], reference_tile_hash(plan_.tiles[t], t, f));
    }
  }
}

TEST_F(CachedIndexedTest, WrongDestinationFaultsAfterUpdatingTheCache) {
  const Bytes a = frame({});
  test::GuardedBuffer short_out(kIndexedOutputBytes - 1, 0x33);
  EXPECT_THROW(preprocess_indexed_frame_cached(plan_, a, palette_of(pool_.palette(0)), cache_,
                                               short_out.span(), {}, nullptr),
               InternalFault);
  // The fill value is intact, so the fault came before anything was written to the short
  // destination.
  EXPECT_EQ(short_out.contents(), Bytes(kIndexedOutputBytes - 1, 0x33));
  EXPECT_TRUE(short_out.guards_intact());
  EXPECT_TRUE(cache_.initialised);
  EXPECT_EQ(cache_.last_result, kRebuilt);
  // The frame was kept despite the fault: a second call with a buffer of the right size is a
  // same-frame hit, not a rebuild.
  EXPECT_EQ(run_cached(plan_, cache_, a, pool_.palette(0)), kSameFrame);
}

TEST_F(CachedIndexedTest, InvalidInputsFault) {
  const Bytes a = frame({});
  Bytes out(kIndexedOutputBytes);
  const BackgroundInfo bad_slot{256, 1, kMask};
  EXPECT_THROW(preprocess_indexed_frame_cached(plan_, a, palette_of(pool_.palette(0)), cache_, out,
                                               {}, &bad_slot),
               InternalFault);
  // Fewer buckets than tiles.
  LaneSlotArray lanes = one_lane();
  SharedTileBuckets buckets = new_shared_tile_buckets();
  // Puts a frame in the lane first, so that the next call is not a rebuild. The next frame changes
  // tile 48, the first tile without a bucket when the span covers 0 to 47.
  run_cached(plan_, lanes[0].cache, a, pool_.palette(0));
  EXPECT_THROW(
      preprocess_indexed_frame_cached(plan_, frame({{48, 1}}), palette_of(pool_.palette(0)),
                                      lanes[0].cache, out, std::span(buckets).first(48), nullptr),
      InternalFault);
  const PreprocessPlan untiled =
      build_preprocess_plan(100, 100, 84, 84, 1, Crop{}, false, 0, kArea);
  EXPECT_THROW(preprocess_indexed_frame_cached(untiled, a, palette_of(pool_.palette(0)), cache_,
                                               out, {}, nullptr),
               InternalFault);
}

// ---------------------------------------------------------------------------
// The central property: every delivered frame equals the uncached kernel's.

struct PlanCase {
  const char* name;
  Crop crop;
  bool mask_crop;
  uint8_t fill;
};

// The whole frame, a crop with all four values nonzero, and a crop in mask mode with a nonzero
// fill.
constexpr PlanCase kPlans[] = {
    {"NoCrop", {0, 0, 0, 0}, false, 0},
    {"UnpackedCrop", {3, 2, 5, 4}, false, 0},  // D = 73085: unpacked channel sums
    {"MaskMode", {10, 20, 0, 0}, true, 7},
};

using PropertyParam = std::tuple<PlanCase, test::BackgroundUse, bool>;

// Runs every combination of plan, background use and sharing: 3 * 3 * 2 = 18 tests.
class CachedPropertyTest : public ::testing::TestWithParam<PropertyParam> {};

TEST_P(CachedPropertyTest, EveryOutcomeDeliversTheUncachedFrame) {
  const auto& [plan_case, use, with_shared] = GetParam();
  const PreprocessPlan plan =
      test::indexed_area_plan(plan_case.crop, plan_case.mask_crop, plan_case.fill);
  FramePool pool(plan, 101);
  // The buckets outlive the loop over seeds while the lane is new for each seed, so with sharing
  // on the second sequence can meet tiles stored by the first.
  SharedTileBuckets buckets = new_shared_tile_buckets();
  for (uint64_t seed : {1, 2}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    LaneSlotArray lanes = one_lane();
    test::SequenceGenerator generator(seed, use, pool.palette_count());
    const test::SequenceReport report =
        test::run_sequence(plan, pool, generator, 300, lanes[0].cache,
                           with_shared ? std::span(buckets) : std::span<SharedTileBucket>());
    EXPECT_EQ(report.mismatches, 0u) << report.first_mismatch;
    // All four outcomes have to occur, or zero mismatches would say nothing about the path that
    // was not taken.
    for (size_t outcome = 0; outcome < 4; ++outcome) {
      EXPECT_GT(report.outcomes[outcome], 0u) << "outcome " << outcome << " never occurred";
    }
  }
  const bool any_entry = std::any_of(buckets.begin(), buckets.end(),
                                     [](const SharedTileBucket& b) { return !b.entries.empty(); });
  // Checked in both directions: with sharing some tile must have been stored, and without it the
  // buckets must stay empty.
  EXPECT_EQ(any_entry, with_shared);
}

INSTANTIATE_TEST_SUITE_P(Sequences, CachedPropertyTest,
                         ::testing::Combine(::testing::ValuesIn(kPlans),
                                            ::testing::Values(test::BackgroundUse::kNever,
                                                              test::BackgroundUse::kAlways,
                                                              test::BackgroundUse::kMixed),
                                            ::testing::Bool()),
                         [](const ::testing::TestParamInfo<PropertyParam>& param) {
                           // Joins the three parameters with underscores, so a NoCrop test that
                           // uses the buckets starts with NoCrop_ and ends with _Shared.
                           return std::string(std::get<0>(param.param).name) + "_" +
                                  test::background_use_name(std::get<1>(param.param)) +
                                  (std::get<2>(param.param) ? "_Shared" : "_LaneOnly");
                         });

// Four threads drive eight lanes for 120 steps each. The lanes' caches are separate, so the
// buckets are where the threads' cached tiles meet.
TEST(CachedIndexedThreadsTest, LanesOnManyThreadsSharingBucketsDeliverTheUncachedFrames) {
  constexpr size_t kLanes = 8;
  constexpr size_t kThreads = 4;
  constexpr size_t kSteps = 120;
  const PreprocessPlan plan = test::indexed_area_plan();
  FramePool pool(plan, 202);
  SharedTileBuckets buckets = new_shared_tile_buckets();
  LaneSlotArray lanes =
      new_lane_slots(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize, kSpecialOutSize, kLanes);
  std::vector<test::SequenceGenerator> generators;
  for (size_t lane = 0; lane < kLanes; ++lane) {
    generators.emplace_back(1000 + lane, test::BackgroundUse::kMixed, pool.palette_count());
  }
  // Sized before the threads start, so each thread can write to its own lanes' reports without the
  // vector reallocating.
  std::vector<test::SequenceReport> reports(kLanes);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kThreads; ++k) {
    // k is captured by value because the loop changes it while threads are running. The other
    // captures are references to locals that live until the joins below.
    threads.emplace_back([&, k] {
      // Each thread steps its lanes in turn, under the lane lock as the engine does.
      for (size_t step = 0; step < kSteps; ++step) {
        // Thread k owns lanes k and k + 4, so thread 1 steps lanes 1 and 5. No generator or report
        // is used by two threads.
        for (size_t lane = k; lane < kLanes; lane += kThreads) {
          std::lock_guard hold(lanes[lane].lock);
          // One step per call, to interleave the lanes. The generator carries the sequence from
          // call to call, while the report covers a single step and is added up below.
          const test::SequenceReport one =
              test::run_sequence(plan, pool, generators[lane], 1, lanes[lane].cache, buckets);
          reports[lane].mismatches += one.mismatches;
          for (size_t o = 0; o < 4; ++o) reports[lane].outcomes[o] += one.outcomes[o];
        }
      }
    });
  }
  // The reports are read after the joins, when the threads have finished writing them.
  for (std::thread& thread : threads) thread.join();
  for (size_t lane = 0; lane < kLanes; ++lane) {
    EXPECT_EQ(reports[lane].mismatches, 0u) << "lane " << lane;
    // A lane that did not go by tiles would not have looked anything up in the shared buckets.
    EXPECT_GT(reports[lane].outcomes[kByTiles], 0u) << "lane " << lane;
  }
}

}  // namespace
}  // namespace etg
