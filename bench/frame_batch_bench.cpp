// preprocess_rgb_frame over a batch of distinct frames on one thread: the
// kernel's cost per frame when the frames are not hot in the cache, as a
// batch handed to the worker pool reads them.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"

namespace {

// Arguments: frames, raw height, raw width, out channels, algorithm, previous.
void BM_PreprocessFrameBatch(benchmark::State& state) {
  const uint64_t frames = state.range(0), raw_h = state.range(1), raw_w = state.range(2);
  const uint64_t channels = state.range(3);
  const auto algorithm = static_cast<uint8_t>(state.range(4));
  const etg::PreprocessPlan plan =
      etg::build_preprocess_plan(raw_h, raw_w, 84, 84, channels, {}, false, 0, algorithm);
  const uint64_t frame_bytes = raw_h * raw_w * 3, output_bytes = 84 * 84 * channels;
  std::vector<uint8_t> current(frames * frame_bytes);
  std::mt19937_64 rng(1);
  for (uint8_t& b : current) b = static_cast<uint8_t>(rng());
  const bool with_previous = state.range(5) != 0;
  std::vector<uint8_t> previous(with_previous ? frames * frame_bytes : 0);
  for (uint8_t& b : previous) b = static_cast<uint8_t>(rng());
  std::vector<uint8_t> output(frames * output_bytes);
  for (auto _ : state) {
    for (uint64_t i = 0; i < frames; ++i) {
      const etg::ConstBytes frame(current.data() + i * frame_bytes, frame_bytes);
      const etg::MutBytes out(output.data() + i * output_bytes, output_bytes);
      std::optional<etg::ConstBytes> previous_frame;
      if (with_previous) previous_frame = etg::ConstBytes(previous.data() + i * frame_bytes, frame_bytes);
      etg::preprocess_rgb_frame(plan, frame, previous_frame, out);
    }
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  // One frame per item: items_per_second gives frames per second.
  state.SetItemsProcessed(state.iterations() * frames);
}

BENCHMARK(BM_PreprocessFrameBatch)
    ->ArgNames({"n", "h", "w", "c", "alg", "prev"})
    ->Args({64, 210, 160, 1, etg::kArea, 0})
    ->Args({64, 210, 160, 1, etg::kArea, 1})
    ->Args({64, 210, 160, 1, etg::kNearest, 1})
    ->Args({64, 210, 160, 3, etg::kNearest, 1})
    ->Args({64, 210, 160, 1, etg::kBilinear, 1})
    ->Args({64, 210, 160, 3, etg::kBilinear, 1});

}  // namespace

BENCHMARK_MAIN();
