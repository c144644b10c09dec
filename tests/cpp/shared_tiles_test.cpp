/*
 * Tests the shared cache of tiles and the computation of a tile from an earlier frame's version of
 * it. SharedTilesTest sends indexed frames through lookup_shared_tile, which copies a matching
 * entry or computes and stores the tile, and compares the result with a tile cut from an uncached
 * run. It also covers overwriting in full buckets, faults on short buffers and threads meeting in
 * one bucket. TileBaseTest alters pixels of a base frame and expects the tile computed with that
 * base to equal the uncached one.
 */
#include <gtest/gtest.h>

#include <barrier>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fault.h"
#include "preprocess/cached_indexed.h"
#include "preprocess/shared_tiles.h"
#include "support/indexed_sequences.h"

namespace etg {
namespace {

using test::Bytes;
using test::palette_of;

// Fills an output before a tile is written, so a different value outside the tile's rectangle
// reveals a stray write.
constexpr uint8_t kUntouched = 0x77;

// Holds one plan, generator and palette per test. Lookups take the palette both as bytes and in
// packed form, and the two must describe the same colours, so packed_ may only be used together
// with palette_.
class SharedTilesTest : public ::testing::Test {
 protected:
  SharedTilesTest() : plan_(test::indexed_area_plan()), rng_(29) {
    palette_ = test::random_bytes(rng_, kPaletteBytes);
    build_packed_palette(palette_, packed_);
  }

  Bytes random_frame() { return test::random_bytes(rng_, kIndexedFrameBytes); }

  // The tile's output rectangle of `output`, rows packed.
  Bytes output_tile(const Bytes& output, size_t t) const {
    // Row and column ends are exclusive. The bytes come out row after row without gaps, the layout
    // of an entry's tile_output, so the two can be compared directly.
    const FrameTile& tile = plan_.tiles[t];
    Bytes bytes;
    for (uint64_t r = tile.out_row_begin; r < tile.out_row_end; ++r) {
      for (uint64_t c = tile.out_col_begin; c < tile.out_col_end; ++c) {
        bytes.push_back(output[r * kSpecialOutSize + c]);
      }
    }
    return bytes;
  }

  Bytes source_tile(const Bytes& frame, size_t t) const {
    const FrameTile& tile = plan_.tiles[t];
    Bytes bytes;
    for (uint64_t y = tile.source_row_begin; y < tile.source_row_end; ++y) {
      for (uint64_t x = tile.source_col_begin; x < tile.source_col_end; ++x) {
        bytes.push_back(frame[y * kSpecialRawWidth + x]);
      }
    }
    return bytes;
  }

  // Computes the entire output without the cache and keeps one tile of it, so a test that needs
  // several tiles of a frame does better to call uncached_output once.
  Bytes expected_tile(const Bytes& frame, size_t t, const Bytes& palette) const {
    return output_tile(test::uncached_output(plan_, frame, palette), t);
  }

  // Looks tile t up into a fresh lane output and checks that nothing outside
  // the tile was written. Returns the tile.
  Bytes lookup(SharedTileBuckets& buckets, size_t t, const Bytes& frame, const Bytes& palette,
               uint64_t hash) {
    // Packs the palette handed in rather than using packed_, so tests can look up with another
    // palette. The hash comes from the caller too, which lets a test give different contents the
    // same hash.
    PackedPalette packed;
    build_packed_palette(palette, packed);
    Bytes lane_output(kIndexedOutputBytes, kUntouched);
    lookup_shared_tile(buckets, t, hash, frame, palette_of(palette), packed, lane_output, plan_);
    // The tile's own rectangle is set back to the fill value in a copy, after which one comparison
    // with a uniformly filled buffer covers all bytes outside the tile.
    Bytes untouched_elsewhere = lane_output;
    const FrameTile& tile = plan_.tiles[t];
    for (uint64_t r = tile.out_row_begin; r < tile.out_row_end; ++r) {
      for (uint64_t c = tile.out_col_begin; c < tile.out_col_end; ++c) {
        untouched_elsewhere[r * kSpecialOutSize + c] = kUntouched;
      }
    }
    EXPECT_EQ(untouched_elsewhere, Bytes(kIndexedOutputBytes, kUntouched));
    return output_tile(lane_output, t);
  }

  PreprocessPlan plan_;
  std::mt19937_64 rng_;
  Bytes palette_;
  PackedPalette packed_;
};

TEST_F(SharedTilesTest, NewBucketsAreEmptyWithRoomForSixteen) {
  SharedTileBuckets buckets = new_shared_tile_buckets();
  ASSERT_EQ(buckets.size(), kTileCount);
  for (const SharedTileBucket& bucket : buckets) {
    EXPECT_TRUE(bucket.entries.empty());
    // With this room reserved, adding entries up to the limit does not move the vector's storage,
    // so references to earlier entries stay valid.
    EXPECT_GE(bucket.entries.capacity(), kSharedTileEntries);
    EXPECT_EQ(bucket.next_victim, 0u);
  }
  drop_shared_tile_buckets(buckets);
  // Being empty is not enough: clear() alone would keep the capacity, so the check below asks for
  // the storage to be released too.
  EXPECT_TRUE(buckets.empty());
  EXPECT_EQ(buckets.capacity(), 0u);
}

TEST_F(SharedTilesTest, FillPacksTheRectanglesAndReusesBuffers) {
  for (size_t t : {size_t{0}, size_t{24}, size_t{48}}) {
    SCOPED_TRACE("tile " + std::to_string(t));
    SharedTileEntry entry;
    // The palette buffer must have its full size before the fill; a default entry without it
    // faults, as the next test shows.
    entry.tile_palette.resize(kPaletteBytes);
    const Bytes frame = random_frame();
    // Random bytes unrelated to the frame prove that the fill copies the output it is given and
    // does not compute the tile.
    const Bytes output = test::random_bytes(rng_, kIndexedOutputBytes);
    fill_shared_tile_entry(plan_, frame, palette_of(palette_), output, t, 1234, entry);
    EXPECT_EQ(entry.tile_hash, 1234u);
    EXPECT_EQ(entry.tile_palette, palette_);
    EXPECT_EQ(entry.tile_source, source_tile(frame, t));
    EXPECT_EQ(entry.tile_output, output_tile(output, t));
    // The second fill has the same sizes, so it must write into the existing storage; equal data
    // pointers show that neither buffer was replaced.
    const uint8_t* source_buffer = entry.tile_source.data();
    const uint8_t* output_buffer = entry.tile_output.data();
    const Bytes other_frame = random_frame();
    const Bytes other_palette = test::random_bytes(rng_, kPaletteBytes);
    fill_shared_tile_entry(plan_, other_frame, palette_of(other_palette), output, t, 99, entry);
    EXPECT_EQ(entry.tile_source, source_tile(other_frame, t));
    EXPECT_EQ(entry.tile_palette, other_palette);
    EXPECT_EQ(entry.tile_source.data(), source_buffer);
    EXPECT_EQ(entry.tile_output.data(), output_buffer);
  }
}

TEST_F(SharedTilesTest, FillFaultsOnBadBuffers) {
  const Bytes frame = random_frame();
  const Bytes output(kIndexedOutputBytes);
  SharedTileEntry no_palette;
  EXPECT_THROW(fill_shared_tile_entry(plan_, frame, palette_of(palette_), output, 0, 1, no_palette),
               InternalFault);
  SharedTileEntry entry;
  entry.tile_palette.resize(kPaletteBytes);
  const Bytes short_frame(kIndexedFrameBytes - 1);
  EXPECT_THROW(
      fill_shared_tile_entry(plan_, short_frame, palette_of(palette_), output, 48, 1, entry),
      InternalFault);
  const Bytes short_output(kIndexedOutputBytes - 1);
  EXPECT_THROW(
      fill_shared_tile_entry(plan_, frame, palette_of(palette_), short_output, 48, 1, entry),
      InternalFault);
  EXPECT_THROW(fill_shared_tile_entry(plan_, frame, palette_of(palette_), output, 49, 1, entry),
               InternalFault);
}

TEST_F(SharedTilesTest, MissComputesAndInsertsHitCopiesWithoutInserting) {
  SharedTileBuckets buckets = new_shared_tile_buckets();
  constexpr size_t kTile = 31;
  const Bytes frame = random_frame();
  const uint64_t hash = indexed_tile_hash(plan_, frame, kTile);
  EXPECT_EQ(lookup(buckets, kTile, frame, palette_, hash), expected_tile(frame, kTile, palette_));
  ASSERT_EQ(buckets[kTile].entries.size(), 1u);
  const SharedTileEntry& entry = buckets[kTile].entries[0];
  EXPECT_EQ(entry.tile_hash, hash);
  EXPECT_EQ(entry.tile_source, source_tile(frame, kTile));
  EXPECT_EQ(entry.tile_output, expected_tile(frame, kTile, palette_));
  // A hit copies the entry: a changed entry shows, and nothing is added.
  for (uint8_t& v : buckets[kTile].entries[0].tile_output) v = static_cast<uint8_t>(v + 1);
  EXPECT_EQ(lookup(buckets, kTile, frame, palette_, hash), buckets[kTile].entries[0].tile_output);
  EXPECT_EQ(buckets[kTile].entries.size(), 1u);
  for (size_t t = 0; t < kTileCount; ++t) {
    if (t != kTile) {
      EXPECT_TRUE(buckets[t].entries.empty());
    }
  }
}

TEST_F(SharedTilesTest, EqualHashWithOtherBytesOrOtherPaletteNeverMatches) {
  SharedTileBuckets buckets = new_shared_tile_buckets();
  constexpr size_t kTile = 8;
  const Bytes frame = random_frame();
  Bytes other_bytes = frame;
  const FrameTile& tile = plan_.tiles[kTile];
  other_bytes[(tile.source_row_begin + 5) * kSpecialRawWidth + tile.source_col_begin + 5] ^= 0xFF;
  Bytes other_palette = palette_;
  // A palette colour takes three bytes, so 3 * index is the first byte of a colour that the tile
  // samples. Changing an unused colour would leave the tile's pixels as they were and prove less.
  other_palette[3 * frame[tile.sample_offsets[0]]] ^= 0xFF;
  constexpr uint64_t kHash = 42;  // the same for all three
  lookup(buckets, kTile, frame, palette_, kHash);
  // Blanks the stored tile, so a lookup that relied on the hash alone would return zeros instead
  // of the expected tile.
  for (auto& entry : buckets[kTile].entries) entry.tile_output.assign(entry.tile_output.size(), 0);
  EXPECT_EQ(lookup(buckets, kTile, other_bytes, palette_, kHash),
            expected_tile(other_bytes, kTile, palette_));
  EXPECT_EQ(lookup(buckets, kTile, frame, other_palette, kHash),
            expected_tile(frame, kTile, other_palette));
  // Entries with the same hash live side by side: a mismatch in source or palette counts as a miss
  // and adds its own entry.
  EXPECT_EQ(buckets[kTile].entries.size(), 3u);
}

TEST_F(SharedTilesTest, FullBucketOverwritesCyclicallyWhateverWasHit) {
  SharedTileBuckets buckets = new_shared_tile_buckets();
  constexpr size_t kTile = 40;
  std::vector<Bytes> frames;
  for (size_t i = 0; i < 19; ++i) frames.push_back(random_frame());
  auto insert = [&](size_t i) {
    lookup(buckets, kTile, frames[i], palette_, indexed_tile_hash(plan_, frames[i], kTile));
  };
  SharedTileBucket& bucket = buckets[kTile];
  for (size_t i = 0; i < 16; ++i) insert(i);
  ASSERT_EQ(bucket.entries.size(), 16u);
  // The victim index stays at 0 while the bucket has room and moves only when an entry is
  // overwritten.
  EXPECT_EQ(bucket.next_victim, 0u);
  for (size_t i = 0; i < 16; ++i)
    EXPECT_EQ(bucket.entries[i].tile_source, source_tile(frames[i], kTile));
  // Hits on the first entries do not protect them.
  insert(0);
  insert(1);
  insert(1);
  const uint8_t* entry0_source = bucket.entries[0].tile_source.data();
  insert(16);
  EXPECT_EQ(bucket.entries[0].tile_source, source_tile(frames[16], kTile));
  EXPECT_EQ(bucket.entries[0].tile_source.data(), entry0_source);
  EXPECT_EQ(bucket.next_victim, 1u);
  insert(17);
  EXPECT_EQ(bucket.entries[1].tile_source, source_tile(frames[17], kTile));
  EXPECT_EQ(bucket.next_victim, 2u);
  EXPECT_EQ(bucket.entries.size(), 16u);
  for (size_t i = 2; i < 16; ++i)
    EXPECT_EQ(bucket.entries[i].tile_source, source_tile(frames[i], kTile));
  // The overwritten tiles miss again; the 19th frame's tile goes to entry 2.
  insert(18);
  EXPECT_EQ(bucket.next_victim, 3u);
}

TEST_F(SharedTilesTest, LookupBeyondTheBucketsFaults) {
  SharedTileBuckets buckets = new_shared_tile_buckets();
  const Bytes frame = random_frame();
  Bytes lane_output(kIndexedOutputBytes);
  EXPECT_THROW(lookup_shared_tile(std::span(buckets).first(10), 10, 1, frame, palette_of(palette_),
                                  packed_, lane_output, plan_),
               InternalFault);
  const Bytes short_frame(kIndexedFrameBytes - 1);
  EXPECT_THROW(lookup_shared_tile(buckets, 48, 1, short_frame, palette_of(palette_), packed_,
                                  lane_output, plan_),
               InternalFault);
  // A miss that faults must not leave an entry behind, since a later lookup could match one that
  // was only partly filled.
  EXPECT_TRUE(buckets[48].entries.empty());
}

TEST_F(SharedTilesTest, SimultaneousMissesOfOneTileLeaveOneEntry) {
  constexpr size_t kThreads = 8;
  const Bytes frame = random_frame();
  for (size_t t : {size_t{0}, size_t{20}, size_t{48}}) {
    SCOPED_TRACE("tile " + std::to_string(t));
    SharedTileBuckets buckets = new_shared_tile_buckets();
    const uint64_t hash = indexed_tile_hash(plan_, frame, t);
    // No thread passes the barrier before all eight have arrived, which makes it likely that
    // several miss before the first insert.
    std::barrier start(kThreads);
    std::vector<Bytes> outputs(kThreads, Bytes(kIndexedOutputBytes, kUntouched));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        lookup_shared_tile(buckets, t, hash, frame, palette_of(palette_), packed_, outputs[i],
                           plan_);
      });
    }
    for (std::thread& thread : threads) thread.join();
    // Several threads may compute the tile, but one that comes later has to notice the stored
    // entry and not add a duplicate, which would use up room in the bucket.
    EXPECT_EQ(buckets[t].entries.size(), 1u);
    for (const Bytes& output : outputs) {
      EXPECT_EQ(output_tile(output, t), expected_tile(frame, t, palette_));
    }
  }
}

TEST_F(SharedTilesTest, ConcurrentLookupsAcrossFullBucketsServeCorrectTiles) {
  constexpr size_t kThreads = 6;
  constexpr size_t kLookups = 150;
  constexpr size_t kTiles[] = {0, 1, 47};
  // More distinct tiles than a bucket holds, so inserts overwrite under contention.
  std::vector<Bytes> frames;
  for (size_t i = 0; i < 24; ++i) frames.push_back(random_frame());
  std::vector<std::vector<Bytes>> expected(frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    const Bytes out = test::uncached_output(plan_, frames[i], palette_);
    for (size_t t : kTiles) expected[i].push_back(output_tile(out, t));
  }
  SharedTileBuckets buckets = new_shared_tile_buckets();
  std::barrier start(kThreads);
  std::vector<size_t> wrong(kThreads, 0);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < kThreads; ++k) {
    threads.emplace_back([&, k] {
      // Each thread has its own generator, seeded with its number. The set of lookups is therefore
      // the same on each run and only their interleaving varies.
      std::mt19937_64 rng(k);
      Bytes lane_output(kIndexedOutputBytes);
      start.arrive_and_wait();
      for (size_t n = 0; n < kLookups; ++n) {
        const size_t i = rng() % frames.size();
        const size_t j = rng() % std::size(kTiles);
        const size_t t = kTiles[j];
        lookup_shared_tile(buckets, t, indexed_tile_hash(plan_, frames[i], t), frames[i],
                           palette_of(palette_), packed_, lane_output, plan_);
        // The lane output is kept between lookups and may still hold other tiles, so only tile t's
        // rectangle is compared. The comparison adds 1 for a wrong tile and 0 otherwise.
        wrong[k] += output_tile(lane_output, t) != expected[i][j];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (size_t k = 0; k < kThreads; ++k) EXPECT_EQ(wrong[k], 0u) << "thread " << k;
  for (size_t t : kTiles) {
    // The 6 * 150 = 900 lookups average 300 per tile over 24 frames, enough to bring each bucket
    // at least 16 different tiles, so it must be full but not beyond its limit.
    EXPECT_EQ(buckets[t].entries.size(), kSharedTileEntries);
    EXPECT_LT(buckets[t].next_victim, kSharedTileEntries);
  }
}

// ---------------------------------------------------------------------------
// Computing a tile from the previous frame's version of it

struct TileBaseCase {
  const char* name;
  Crop crop;
  bool mask_crop;
  uint8_t fill;
};

class TileBaseTest : public ::testing::TestWithParam<TileBaseCase> {
 protected:
  TileBaseTest()
      : plan_(test::indexed_area_plan(GetParam().crop, GetParam().mask_crop, GetParam().fill)),
        rng_(41) {
    palette_ = test::random_bytes(rng_, kPaletteBytes);
    // Black and white next to each other: striped areas average to exact halves.
    for (size_t c = 0; c < 3; ++c) {
      // Index 0 becomes black and index 1 white, so an area with equal shares of both averages to
      // 127.5 in each channel.
      palette_[c] = 0;
      palette_[3 + c] = 255;
    }
    build_packed_palette(palette_, packed_);
    base_frame_ = test::random_bytes(rng_, kIndexedFrameBytes);
    // In even rows the left half alternates between index 0 and 1 by column; the other pixels stay
    // random. The base output is computed after this loop because it must belong to the altered
    // frame.
    for (size_t y = 0; y < kSpecialRawHeight; y += 2) {
      for (size_t x = 0; x < kSpecialRawWidth / 2; ++x) {
        base_frame_[y * kSpecialRawWidth + x] = static_cast<uint8_t>(x & 1);
      }
    }
    base_output_ = test::uncached_output(plan_, base_frame_, palette_);
  }

  // Raw positions inside tile t's source rectangle (or, for "outside", just
  // left of it) that one change class alters.
  std::vector<std::pair<uint64_t, uint64_t>> changed_positions(size_t t,
                                                               const std::string& change) const {
    const FrameTile& tile = plan_.tiles[t];
    const uint64_t top = tile.source_row_begin, bottom = tile.source_row_end - 1;
    const uint64_t left = tile.source_col_begin, right = tile.source_col_end - 1;
    const uint64_t mid_y = (top + bottom) / 2, mid_x = (left + right) / 2;
    if (change == "top_left") return {{top, left}};
    if (change == "top_right") return {{top, right}};
    if (change == "bottom_left") return {{bottom, left}};
    if (change == "bottom_right") return {{bottom, right}};
    if (change == "row_first") return {{mid_y, left}};
    if (change == "row_last") return {{mid_y, right}};
    if (change == "centre") return {{mid_y, mid_x}};
    if (change == "two_corners") return {{top, left}, {bottom, right}};
    std::vector<std::pair<uint64_t, uint64_t>> positions;
    if (change == "block") {
      // Three by three pixels round the middle. The rectangle has to be at least 3 pixels each
      // way, or mid - 1 would leave the tile or wrap below zero.
      for (uint64_t y = mid_y - 1; y <= mid_y + 1; ++y) {
        for (uint64_t x = mid_x - 1; x <= mid_x + 1; ++x) positions.push_back({y, x});
      }
    } else if (change == "whole") {
      for (uint64_t y = top; y <= bottom; ++y) {
        for (uint64_t x = left; x <= right; ++x) positions.push_back({y, x});
      }
    } else if (change == "outside" && left > 0) {
      positions.push_back({top, left - 1});
    }
    // The list is empty for "outside" on a tile at the left edge, which has no pixel to its left.
    // That tile is then computed from a frame identical to the base.
    return positions;
  }

  PreprocessPlan plan_;
  std::mt19937_64 rng_;
  Bytes palette_;
  PackedPalette packed_;
  Bytes base_frame_;
  Bytes base_output_;
};

TEST_P(TileBaseTest, TileComputedFromABaseEqualsTheUncachedTile) {
  const TileBase base{base_frame_, base_output_};
  for (size_t t = 0; t < kTileCount; ++t) {
    for (const char* change : {"top_left", "top_right", "bottom_left", "bottom_right", "row_first",
                               "row_last", "centre", "two_corners", "block", "whole", "outside"}) {
      SCOPED_TRACE("tile " + std::to_string(t) + ", change " + change);
      Bytes frame = base_frame_;
      for (const auto& [y, x] : changed_positions(t, change)) {
        uint8_t& v = frame[y * kSpecialRawWidth + x];
        // The mask lies between 1 and 255, so the pixel is sure to change: 7 XOR 5 gives 2, while
        // a mask of 0 would leave it at 7.
        v = static_cast<uint8_t>(v ^ (1 + rng_() % 255));
      }
      // Recomputed from the changed frame, because base pixels may be reused only where their
      // areas hold no change. A change missed at a corner or row end shows up as a difference
      // here.
      const Bytes expected = test::uncached_output(plan_, frame, palette_);
      Bytes lane_output(kIndexedOutputBytes, kUntouched);
      compute_indexed_tile(plan_, frame, palette_of(palette_), packed_, t, lane_output, &base);
      const FrameTile& tile = plan_.tiles[t];
      for (uint64_t r = 0; r < kSpecialOutSize; ++r) {
        for (uint64_t c = 0; c < kSpecialOutSize; ++c) {
          const bool inside = r >= tile.out_row_begin && r < tile.out_row_end &&
                              c >= tile.out_col_begin && c < tile.out_col_end;
          ASSERT_EQ(lane_output[r * kSpecialOutSize + c],
                    inside ? expected[r * kSpecialOutSize + c] : kUntouched)
              << "pixel " << r << ", " << c;
        }
      }
    }
  }
}

TEST_P(TileBaseTest, BaseOutsideItsBuffersFaults) {
  // One byte short of tile 48's source rectangle.
  const FrameTile& last = plan_.tiles[48];
  // The rectangle's last byte is at (row end - 1) * width + column end - 1, so its size must be
  // one more than that. With row end 4, width 10 and column end 7 it needs 37 bytes, and this
  // buffer would have 36.
  const Bytes short_source((last.source_row_end - 1) * kSpecialRawWidth + last.source_col_end - 1);
  const TileBase short_base{short_source, base_output_};
  const Bytes short_output(kIndexedOutputBytes - 1);
  const TileBase short_output_base{base_frame_, short_output};
  Bytes lane_output(kIndexedOutputBytes);
  // The frame and lane output passed here have their full size, so the fault has to come from the
  // base: first its source, then its output.
  EXPECT_THROW(compute_indexed_tile(plan_, base_frame_, palette_of(palette_), packed_, 48,
                                    lane_output, &short_base),
               InternalFault);
  EXPECT_THROW(compute_indexed_tile(plan_, base_frame_, palette_of(palette_), packed_, 48,
                                    lane_output, &short_output_base),
               InternalFault);
}

std::string tile_base_name(const ::testing::TestParamInfo<TileBaseCase>& param_info) {
  return param_info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Crops, TileBaseTest,
    ::testing::Values(TileBaseCase{"no_crop", {}, false, 0},
                      TileBaseCase{"odd_divisor", {0, 15, 0, 1}, false, 0},
                      TileBaseCase{"crop", {34, 16, 8, 8}, false, 0},
                      TileBaseCase{"mask", {20, 10, 8, 16}, true, 100},
                      TileBaseCase{"one_pixel_areas", {156, 0, 236, 0}, false, 0}),
    tile_base_name);

}  // namespace
}  // namespace etg
