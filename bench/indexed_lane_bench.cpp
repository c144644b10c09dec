// One lane's palette-indexed step: the lane work alone (the uncached
// reduction into a ring slot, then the composition of the observation), and
// step_indexed_lane_detached, which does the same behind its checks of the
// buffers. bench/lane_actions_bench.py sets these beside the Python method.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "engine/image_processor.h"
#include "engine/indexed_lane.h"
#include "preprocess/compose.h"
#include "preprocess/indexed.h"

namespace etg {
namespace {

// Frames per observation and slots in the ring, so stack and output each hold four reduced frames
// and head runs from 0 to 3.
constexpr uint64_t kFrameStack = 4;

// Buffers of a single lane, reused by every iteration. The frame and palette stay as the
// constructor filled them; the steps write to stack, output and head.
struct Lane {
  std::vector<uint8_t> frame = std::vector<uint8_t>(kIndexedFrameBytes);
  std::vector<uint8_t> palette = std::vector<uint8_t>(kPaletteBytes);
  std::vector<uint8_t> stack = std::vector<uint8_t>(kFrameStack * kIndexedOutputBytes);
  std::vector<uint8_t> output = std::vector<uint8_t>(kFrameStack * kIndexedOutputBytes);
  int64_t head = 0;

  Lane() {
    std::mt19937_64 rng(1105);
    // Few distinct colours in runs, like a game screen.
    for (size_t i = 0; i < frame.size(); ++i) {
      // Pixels come in runs of 7 with one of 16 base indices, the multiples of 13 from 0 to 195,
      // and the pattern shifts by one run every 5 rows. About one pixel in eight gets 1 more, so
      // indices end at 196. Pixel 1600 (row 5, column 0): 228 + 1 = 229, 229 % 16 = 5, base index
      // 65.
      frame[i] = static_cast<uint8_t>((i / 7 + (i / 320) / 5) % 16 * 13 + (rng() % 8 == 0 ? 1 : 0));
    }
    for (auto& b : palette) b = static_cast<uint8_t>(rng());
  }
};

std::unique_ptr<ImageProcessor> bench_processor(int64_t layout) {
  ImageProcessorArgs args;
  args.num_envs = 1;
  args.raw_height = 240;
  args.raw_width = 320;
  args.out_height = 84;
  args.out_width = 84;
  args.out_channels = 1;
  args.crop = {0, 0, 0, 0};
  args.algorithm = "area";
  args.frame_stack = kFrameStack;
  args.layout = layout == 0 ? "hwc" : "chw";
  args.num_threads = 1;
  Result<std::unique_ptr<ImageProcessor>> built = build_image_processor(std::move(args));
  // A failed build ends the process, so callers dereference the result without a check.
  if (!built) std::abort();
  return built.take();
}

void BM_IndexedLaneWork(benchmark::State& state) {
  const std::unique_ptr<ImageProcessor> processor = bench_processor(state.range(0));
  Lane lane;
  for (auto _ : state) {
    // The slot after the newest holds the oldest frame and is the one to overwrite; slot 3 wraps
    // to 0. As head starts at 0, the first reduction lands in slot 1.
    const uint64_t next = (static_cast<uint64_t>(lane.head) + 1) % kFrameStack;
    preprocess_indexed_frame(processor->plan, lane.frame, lane.palette,
                             std::span(lane.stack).subspan(next * kIndexedOutputBytes,
                                                           kIndexedOutputBytes));
    lane.head = static_cast<int64_t>(next);
    // Must follow the reduction, because it reads the ring with next as the slot just filled.
    compose_stacked_observation(processor->plan, kFrameStack, processor->layout, lane.stack, next,
                                lane.output);
    benchmark::DoNotOptimize(lane.output.data());
    benchmark::ClobberMemory();
  }
}

void BM_StepIndexedLaneDetached(benchmark::State& state) {
  const std::unique_ptr<ImageProcessor> processor = bench_processor(state.range(0));
  Lane lane;
  // The head is passed as a one-element span over lane.head, so the lane has to outlive these
  // buffers.
  const IndexedLaneBuffers buffers{lane.frame, lane.palette, lane.stack,
                                   std::span<int64_t>(&lane.head, 1), lane.output};
  for (auto _ : state) {
    step_indexed_lane_detached(*processor, buffers, kIndexedOutputBytes);
    benchmark::DoNotOptimize(lane.output.data());
    benchmark::ClobberMemory();
  }
}

// Argument: layout, 0 hwc, 1 chw.
BENCHMARK(BM_IndexedLaneWork)->Arg(0)->Arg(1);
BENCHMARK(BM_StepIndexedLaneDetached)->Arg(0)->Arg(1);

}  // namespace
}  // namespace etg

BENCHMARK_MAIN();
