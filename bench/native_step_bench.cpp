// The native step batch on a small procedural game (a static palette
// background, a few moving sprites, background descriptions whose static
// tiles keep their promise, occasional episode ends), as lane steps per
// second, beside the uncached palette-indexed reduction plus composition of
// one lane on one thread. Both include the game's own drawing of the frame. Run with --benchmark_repetitions=N, and under
// `taskset -c 0` for the one-CPU figures.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <span>
#include <vector>

#include "engine/image_processor.h"
#include "engine/native_lanes.h"
#include "engine/native_step_batch.h"
#include "preprocess/compose.h"
#include "preprocess/indexed.h"

namespace etg {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint64_t kStack = 4;
constexpr int kSprites = 3;
constexpr uint64_t kSpriteSize = 16;

// x and y are the top left corner in pixels, dx and dy the movement per step, from -2 to 2. A
// sprite with dx 0 keeps its column.
struct Sprite {
  int64_t x, y, dx, dy;
  uint8_t colour;
};

// One game per lane; the frame is redrawn by finish.
struct GameLane {
  // The frame callback hands out a pointer into this vector, whose contents the lane's next
  // advance overwrites.
  Bytes frame;
  Bytes palette;
  std::vector<Sprite> sprites;
  // bench_background passes this array on as raw bytes, so the order of the two words matters. The
  // generation stays 1 because the background never changes; the mask is rewritten on each
  // advance.
  uint64_t background[2] = {1, 0};  // generation, dynamic mask
  uint64_t step = 0;
};

// All lanes start from one background and one palette and differ only in their sprites. The fixed
// seed makes every run play the same game.
struct Game {
  Game(uint64_t lane_count, const PreprocessPlan& plan_in) : plan(plan_in) {
    std::mt19937_64 rng(5);
    background.resize(kNativeFrameBytes);
    for (size_t i = 0; i < background.size(); ++i) {
      // Blocks of 40 columns by 24 rows, with indices 0 to 11. Row 24, column 80 gives 1 * 5 + 2 =
      // 7. Sprites use indices 200 to 202, so they never blend into the background.
      background[i] = static_cast<uint8_t>((i / 320 / 24 * 5 + i % 320 / 40) % 12);
    }
    Bytes palette(kNativePaletteBytes);
    for (uint8_t& b : palette) b = static_cast<uint8_t>(rng());
    for (uint64_t i = 0; i < lane_count; ++i) {
      GameLane lane{background, palette, {}, {1, 0}, 0};
      for (int s = 0; s < kSprites; ++s) {
        // Starting corners lie in 0 to 299 and 0 to 219, within the limits of 304 and 224 that
        // advance clamps to.
        lane.sprites.push_back({static_cast<int64_t>(rng() % 300), static_cast<int64_t>(rng() % 220),
                                static_cast<int64_t>(rng() % 5) - 2,
                                static_cast<int64_t>(rng() % 5) - 2,
                                static_cast<uint8_t>(200 + s)});
      }
      lanes.push_back(std::move(lane));
    }
  }

  // Moves the sprites, redraws the frame and returns the status word.
  uint64_t advance(uint64_t i) {
    GameLane& lane = lanes[i];
    ++lane.step;
    // Copying the whole background erases the sprites from their old positions.
    lane.frame = background;
    // Starts empty, so only tiles under the sprites' present positions get marked; a tile that a
    // sprite has left counts as static again.
    uint64_t mask = 0;
    for (Sprite& s : lane.sprites) {
      // Clamping to 0 to 304 keeps all 16 columns inside the row, which the fill below relies on.
      // It also keeps x from being negative where it is later converted to unsigned.
      s.x = std::clamp<int64_t>(s.x + s.dx, 0, 320 - kSpriteSize);
      s.y = std::clamp<int64_t>(s.y + s.dy, 0, 240 - kSpriteSize);
      // Turns the sprite round at an edge: from x = 303 with dx = 2 it is clamped to 304, dx
      // becomes -2, and the next step gives 302.
      if (s.x == 0 || s.x == 320 - static_cast<int64_t>(kSpriteSize)) s.dx = -s.dx;
      if (s.y == 0 || s.y == 240 - static_cast<int64_t>(kSpriteSize)) s.dy = -s.dy;
      for (uint64_t y = 0; y < kSpriteSize; ++y) {
        std::fill_n(lane.frame.begin() + static_cast<ptrdiff_t>((s.y + y) * 320 + s.x), kSpriteSize,
                    s.colour);
      }
      // Every tile whose source rectangle meets the sprite, border included.
      for (size_t t = 0; t < plan.tiles.size(); ++t) {
        const FrameTile& tile = plan.tiles[t];
        // Overlap of half-open ranges in both directions. A sprite at x = 24 covers columns 24 to
        // 39 and misses a tile that begins at column 40; at x = 25 it meets it.
        const bool meets = static_cast<uint64_t>(s.x) < tile.source_col_end &&
                           tile.source_col_begin < s.x + kSpriteSize &&
                           static_cast<uint64_t>(s.y) < tile.source_row_end &&
                           tile.source_row_begin < s.y + kSpriteSize;
        // Bit t stands for tile t, so the mask has room for 64 tiles. The 64-bit one is needed for
        // shifts beyond 31.
        if (meets) mask |= uint64_t{1} << t;
      }
    }
    lane.background[1] = mask;
    // Steps 500, 1000 and so on of this lane end an episode. The sprites simply move on; nothing
    // is reset.
    const bool terminal = lane.step % 500 == 0;
    return (terminal ? 1 : 0) | (uint64_t{1} << 52);  // background slot 0
  }

  // Held by reference: the plan must outlive the game.
  const PreprocessPlan& plan;
  Bytes background;
  std::vector<GameLane> lanes;
};

// The context is the address of a Game stored as an integer, so that object must stay in place
// while the callbacks are in use.
Game& game_of(uint64_t context) { return *reinterpret_cast<Game*>(context); }

extern "C" {
static void bench_error_clear(uint64_t) {}
static uint64_t bench_error_copy(uint64_t, uint8_t*, uint64_t) { return 0; }
// Nothing to start: the whole game step happens in bench_finish.
static uint64_t bench_start(uint64_t) { return 0; }
// Writes only to the given lane and reads the shared background and plan, so calls for different
// lanes have no written data in common. The three getters below then return that lane's new state.
static uint64_t bench_finish(uint64_t context, uint64_t lane) {
  return game_of(context).advance(lane);
}
static const uint8_t* bench_frame(uint64_t context, uint64_t lane) {
  return game_of(context).lanes[lane].frame.data();
}
static const uint8_t* bench_palette(uint64_t context, uint64_t lane) {
  return game_of(context).lanes[lane].palette.data();
}
static const uint8_t* bench_background(uint64_t context, uint64_t lane) {
  return reinterpret_cast<const uint8_t*>(game_of(context).lanes[lane].background);
}
}

std::unique_ptr<ImageProcessor> processor(uint64_t lanes, uint64_t threads) {
  ImageProcessorArgs args;
  args.num_envs = lanes;
  args.raw_height = kSpecialRawHeight;
  args.raw_width = kSpecialRawWidth;
  args.out_height = kSpecialOutSize;
  args.out_width = kSpecialOutSize;
  args.out_channels = 1;
  args.crop = {0, 0, 0, 0};
  args.algorithm = "area";
  args.frame_stack = kStack;
  args.layout = "hwc";
  args.num_threads = threads;
  args.optimized_profile = false;
  auto built = build_image_processor(std::move(args));
  // A failed build becomes a null pointer, which BM_NativeStepBatch reports as a skipped run.
  return built.ok() ? built.take() : nullptr;
}

// Arguments: lanes, processor threads (0: every available CPU), shared tile
// cache on (1) or off (0).
void BM_NativeStepBatch(benchmark::State& state) {
  const uint64_t lanes = static_cast<uint64_t>(state.range(0));
  const uint64_t threads =
      state.range(1) == 0 ? available_cpus() : static_cast<uint64_t>(state.range(1));
  auto p = processor(lanes, threads);
  if (!p) {
    state.SkipWithError("no processor");
    return;
  }
  p->shared_tile_cache = state.range(2) != 0;
  p->frame_sequence = true;
  // Refers to the plan inside *p, so p is declared first and destroyed last.
  Game game(lanes, p->plan);
  NativeLaneApi api;
  api.context = reinterpret_cast<uint64_t>(&game);
  api.error_clear = bench_error_clear;
  api.error_copy = bench_error_copy;
  api.start = bench_start;
  api.finish = bench_finish;
  api.frame = bench_frame;
  api.palette = bench_palette;
  api.background = bench_background;
  Bytes stack(lanes * kStack * kIndexedOutputBytes), output(stack.size());
  Bytes terminal_indexed(lanes * kNativeFrameBytes), terminal_palettes(lanes * kNativePaletteBytes);
  std::vector<int64_t> heads(lanes, 0);
  const NativeStepBuffers buffers{stack, heads, output, terminal_indexed, terminal_palettes,
                                  std::nullopt};
  // Each step gets a fresh batch state, so its error flag covers that step alone. Building the
  // state is part of the measured time.
  const auto step = [&] {
    NativeStepBatchState batch(lanes);
    run_native_step_batch(*p, api, buffers, batch);
    if (batch.error_flag.is_set()) state.SkipWithError("native step failed");
  };
  for (int i = 0; i < 20; ++i) step();  // steady state: caches warm
  for (auto _ : state) {
    step();
    benchmark::DoNotOptimize(output.data());
  }
  // One iteration steps every lane once: 10 iterations with 64 lanes count as 640 lane steps. The
  // rate uses wall time through UseRealTime, since the work can run on other threads.
  state.counters["lane_steps"] = benchmark::Counter(
      static_cast<double>(state.iterations() * lanes), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_NativeStepBatch)
    ->ArgNames({"lanes", "threads", "shared"})
    ->ArgsProduct({{64, 256}, {1, 8, 0}, {0, 1}})
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// The uncached reduction and composition of one lane step, on one thread.
void BM_UncachedLaneStep(benchmark::State& state) {
  const PreprocessPlan plan = build_preprocess_plan(kSpecialRawHeight, kSpecialRawWidth,
                                                    kSpecialOutSize, kSpecialOutSize, 1, Crop{},
                                                    false, 0, kArea);
  // The game is driven directly, without the callbacks, and the status word is ignored, so an
  // episode end leaves the ring as it is.
  Game game(1, plan);
  Bytes ring(kStack * kIndexedOutputBytes), observation(ring.size());
  uint64_t head = 0;
  for (auto _ : state) {
    game.advance(0);
    // Moves on before the reduction, so the new frame replaces the oldest and head names the
    // newest slot when the observation is composed.
    head = (head + 1) % kStack;
    preprocess_indexed_frame(plan, game.lanes[0].frame, game.lanes[0].palette,
                             std::span<uint8_t>(ring).subspan(head * kIndexedOutputBytes,
                                                              kIndexedOutputBytes));
    compose_stacked_observation(plan, kStack, kLayoutHwc, ring, head, observation);
    benchmark::DoNotOptimize(observation.data());
  }
  state.counters["lane_steps"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_UncachedLaneStep)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace etg

BENCHMARK_MAIN();
