// One cached palette-indexed call per outcome against the uncached kernel on
// the same frames. After the runs a table gives each outcome's time as a share
// of the uncached time measured in the same run; run with
// --benchmark_repetitions=N on a busy machine.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "preprocess/cached_indexed.h"
#include "preprocess/indexed.h"
#include "preprocess/lane_cache.h"
#include "preprocess/plan.h"
#include "preprocess/shared_tiles.h"

namespace etg {
namespace {

using Bytes = std::vector<uint8_t>;

// More frames than a lane remembers (4 recent plus the current one), so a
// cycle through them never finds the next frame among the recent ones.
constexpr size_t kCycle = 8;

const PreprocessPlan& plan() {
  static const PreprocessPlan p =
      build_preprocess_plan(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize, kSpecialOutSize,
                            1, Crop{}, false, 0, kArea);
  return p;
}

// Few distinct colours in runs, like a game screen.
Bytes game_frame(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes frame(kIndexedFrameBytes);
  for (size_t i = 0; i < frame.size(); ++i) {
    frame[i] = static_cast<uint8_t>((i / 7 + (i / 320) / 5) % 16 * 13 + (rng() % 8 == 0 ? 1 : 0));
  }
  return frame;
}

Bytes random_palette(uint64_t seed) {
  std::mt19937_64 rng(seed);
  Bytes palette(kPaletteBytes);
  for (uint8_t& b : palette) b = static_cast<uint8_t>(rng());
  return palette;
}

// Fills the source rectangle of tile t with a pattern that depends on `version`.
void paint_tile(Bytes& frame, size_t t, uint64_t version) {
  const FrameTile& tile = plan().tiles[t];
  std::mt19937_64 rng(version * 131 + t);
  for (uint64_t y = tile.source_row_begin + 1; y + 1 < tile.source_row_end; ++y) {
    for (uint64_t x = tile.source_col_begin + 1; x + 1 < tile.source_col_end; ++x) {
      frame[y * kSpecialRawWidth + x] = static_cast<uint8_t>(rng() % 32);
    }
  }
}

// kCycle frames, each differing from the one before (cyclically) in `changed` tiles.
std::vector<Bytes> frames_changing_tiles(size_t changed) {
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kCycle; ++i) {
    Bytes frame = game_frame(1);
    for (size_t k = 0; k < changed; ++k) paint_tile(frame, (5 * k + 3) % kTileCount, i);
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::span<const uint8_t, kPaletteBytes> palette_of(const Bytes& palette) {
  return std::span<const uint8_t, kPaletteBytes>(palette.data(), kPaletteBytes);
}

struct Lane {
  LaneSlotArray slots =
      new_lane_slots(kSpecialRawHeight, kSpecialRawWidth, kSpecialOutSize, kSpecialOutSize, 1);
  Bytes destination = Bytes(kIndexedOutputBytes);

  void run(const Bytes& frame, const Bytes& palette, std::span<SharedTileBucket> shared = {}) {
    preprocess_indexed_frame_cached(plan(), frame, palette_of(palette), slots[0].cache, destination,
                                    shared, nullptr);
  }
  uint8_t result() { return slots[0].cache.last_result; }
};

// Runs the frames in a cycle, checking that each call ends in `outcome`.
void cycle(benchmark::State& state, Lane& lane, const std::vector<Bytes>& frames,
           const std::vector<Bytes>& palettes, uint8_t outcome,
           std::span<SharedTileBucket> shared = {}) {
  for (size_t i = 0; i < 2 * kCycle; ++i) {
    lane.run(frames[i % frames.size()], palettes[i % palettes.size()], shared);
  }
  size_t i = 0;
  for (auto _ : state) {
    lane.run(frames[i % frames.size()], palettes[i % palettes.size()], shared);
    ++i;
    if (lane.result() != outcome) {
      state.SkipWithError("unexpected outcome");
      break;
    }
    benchmark::DoNotOptimize(lane.destination.data());
  }
}

// Every case uses these frames and this palette (or one differing only in a
// colour no frame uses), so the shares compare the same pixel work.
const std::vector<Bytes>& one_tile_frames() {
  static const std::vector<Bytes> frames = frames_changing_tiles(1);
  return frames;
}

const Bytes& palette() {
  static const Bytes p = random_palette(2);
  return p;
}

void BM_Uncached(benchmark::State& state) {
  Bytes output(kIndexedOutputBytes);
  size_t i = 0;
  for (auto _ : state) {
    preprocess_indexed_frame(plan(), one_tile_frames()[i++ % kCycle], palette(), output);
    benchmark::DoNotOptimize(output.data());
  }
}
BENCHMARK(BM_Uncached);

void BM_SameFrame(benchmark::State& state) {
  Lane lane;
  cycle(state, lane, {one_tile_frames()[0]}, {palette()}, kSameFrame);
}
BENCHMARK(BM_SameFrame);

void BM_RecentHit(benchmark::State& state) {
  Lane lane;
  cycle(state, lane, {one_tile_frames()[0], one_tile_frames()[1]}, {palette()}, kRecentHit);
}
BENCHMARK(BM_RecentHit);

void BM_ByTiles(benchmark::State& state) {
  Lane lane;
  cycle(state, lane, frames_changing_tiles(static_cast<size_t>(state.range(0))), {palette()},
        kByTiles);
}
BENCHMARK(BM_ByTiles)->ArgName("changed")->Arg(1)->Arg(10);

// Another lane has converted every frame; this lane's recent frames share no tile.
void BM_ByTilesFromSharedCache(benchmark::State& state) {
  std::vector<Bytes> frames;
  for (size_t i = 0; i < kCycle; ++i) {
    Bytes frame = game_frame(1);
    for (size_t t = 0; t < kTileCount; ++t) paint_tile(frame, t, i);
    frames.push_back(std::move(frame));
  }
  SharedTileBuckets buckets = new_shared_tile_buckets();
  Lane other;
  for (size_t i = 0; i <= kCycle; ++i) other.run(frames[i % kCycle], palette(), buckets);
  Lane lane;
  cycle(state, lane, frames, {palette()}, kByTiles, buckets);
}
BENCHMARK(BM_ByTilesFromSharedCache);

void BM_Rebuild(benchmark::State& state) {
  // Colour 255 appears in no frame: the palette changes, the pixel work does not.
  Bytes other_palette = palette();
  other_palette[3 * 255] ^= 1;
  Lane lane;
  cycle(state, lane, {one_tile_frames()[0]}, {palette(), other_palette}, kRebuilt);
}
BENCHMARK(BM_Rebuild);

// Console output plus the best time of each benchmark over its repetitions
// (the least disturbed by other load), kept for the table.
class RelativeReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred) continue;
      const std::string name = run.run_name.str();
      const double time = run.GetAdjustedRealTime();
      if (run.run_type == Run::RT_Iteration) {
        const auto found = best_.find(name);
        if (found == best_.end() || time < found->second) best_[name] = time;
      } else if (run.aggregate_name == "median") {
        medians_[name] = time;
      }
    }
  }

  // With --benchmark_report_aggregates_only only the medians are seen.
  void print_table() const {
    const std::map<std::string, double>& times = best_.empty() ? medians_ : best_;
    const auto uncached = times.find("BM_Uncached");
    if (uncached == times.end() || uncached->second <= 0) return;
    std::printf("\nshare of the uncached call (%.2f us, %s):\n", uncached->second / 1e3,
                best_.empty() ? "medians" : "best runs");
    for (const auto& [name, time] : times) {
      std::printf("  %-32s %6.1f%%\n", name.c_str(), 100.0 * time / uncached->second);
    }
  }

 private:
  std::map<std::string, double> best_;
  std::map<std::string, double> medians_;
};

}  // namespace
}  // namespace etg

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  etg::RelativeReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_table();
  benchmark::Shutdown();
  return 0;
}
