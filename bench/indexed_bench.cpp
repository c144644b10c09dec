// Palette-indexed frame against the RGB area kernel on the same frame after
// palette expansion (240x320x3), one gray channel.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "preprocess/indexed.h"
#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"

namespace etg {
namespace {

struct Inputs {
  std::vector<uint8_t> frame = std::vector<uint8_t>(kIndexedFrameBytes);
  std::vector<uint8_t> palette = std::vector<uint8_t>(kPaletteBytes);
  std::vector<uint8_t> rgb = std::vector<uint8_t>(kIndexedFrameBytes * 3);
  std::vector<uint8_t> output = std::vector<uint8_t>(kIndexedOutputBytes);

  Inputs() {
    std::mt19937_64 rng(1105);
    // Few distinct colours in runs, like a game screen.
    for (size_t i = 0; i < frame.size(); ++i) {
      frame[i] = static_cast<uint8_t>((i / 7 + (i / 320) / 5) % 16 * 13 + (rng() % 8 == 0 ? 1 : 0));
    }
    for (auto& b : palette) b = static_cast<uint8_t>(rng());
    for (size_t i = 0; i < frame.size(); ++i) {
      for (size_t c = 0; c < 3; ++c) rgb[3 * i + c] = palette[3 * size_t{frame[i]} + c];
    }
  }
};

// Crops by benchmark argument: 0 none (D = 1600, packed), 1 (0, 15, 0, 1) (odd D = 23925).
PreprocessPlan bench_plan(int64_t which) {
  const Crop crop = which == 0 ? Crop{} : Crop{0, 15, 0, 1};
  return build_preprocess_plan(240, 320, 84, 84, 1, crop, false, 0, kArea);
}

void BM_IndexedFrame(benchmark::State& state) {
  const PreprocessPlan plan = bench_plan(state.range(0));
  Inputs in;
  for (auto _ : state) {
    preprocess_indexed_frame(plan, in.frame, in.palette, in.output);
    benchmark::DoNotOptimize(in.output.data());
    benchmark::ClobberMemory();
  }
  state.SetLabel(plan.packed_ok ? "packed" : "unpacked");
}

void BM_RgbAreaFrame(benchmark::State& state) {
  const PreprocessPlan plan = bench_plan(state.range(0));
  Inputs in;
  for (auto _ : state) {
    preprocess_rgb_frame(plan, in.rgb, std::nullopt, in.output);
    benchmark::DoNotOptimize(in.output.data());
    benchmark::ClobberMemory();
  }
}

// The two interleaved in one loop, each timed on its own: the indexed frame's
// time as a multiple of the RGB area kernel's on the palette-expanded frame
// (counter "ratio", medians over the iterations).
void BM_IndexedOverExpandedRgb(benchmark::State& state) {
  const PreprocessPlan plan = bench_plan(state.range(0));
  Inputs in;
  std::vector<double> indexed, rgb;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    preprocess_indexed_frame(plan, in.frame, in.palette, in.output);
    benchmark::ClobberMemory();
    const auto t1 = std::chrono::steady_clock::now();
    preprocess_rgb_frame(plan, in.rgb, std::nullopt, in.output);
    benchmark::ClobberMemory();
    const auto t2 = std::chrono::steady_clock::now();
    indexed.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    rgb.push_back(std::chrono::duration<double, std::micro>(t2 - t1).count());
  }
  const auto median = [](std::vector<double>& v) {
    std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
    return v[v.size() / 2];
  };
  const double indexed_us = median(indexed);
  const double rgb_us = median(rgb);
  state.counters["indexed_us"] = indexed_us;
  state.counters["rgb_us"] = rgb_us;
  state.counters["ratio"] = indexed_us / rgb_us;
}

BENCHMARK(BM_IndexedFrame)->Arg(0)->Arg(1);
BENCHMARK(BM_RgbAreaFrame)->Arg(0)->Arg(1);
BENCHMARK(BM_IndexedOverExpandedRgb)->Arg(0)->Arg(1);

}  // namespace
}  // namespace etg

BENCHMARK_MAIN();
