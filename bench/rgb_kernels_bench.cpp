// preprocess_rgb_frame on typical frame sizes; reports the time per frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "preprocess/plan.h"
#include "preprocess/rgb_kernels.h"

namespace {

// Three random bytes per pixel. The same seed gives the same bytes, so all variants of a frame
// size work on equal input.
std::vector<uint8_t> random_frame(uint64_t height, uint64_t width, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> bytes(height * width * 3);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(rng());
  return bytes;
}

// Arguments: raw height, raw width, out channels, algorithm, with previous,
// kernel variant (area: a detail::AreaKernel; nearest and bilinear: 1 for the
// portable loop, 2 for the AVX2 loop, 0 for the automatic choice).
void BM_PreprocessRgbFrame(benchmark::State& state) {
  const uint64_t raw_h = state.range(0), raw_w = state.range(1), channels = state.range(2);
  const auto algorithm = static_cast<uint8_t>(state.range(3));
  const bool with_previous = state.range(4) != 0;
  const int64_t variant = state.range(5);
  // The variant number names an area kernel only when the algorithm is area; for the others it
  // selects a loop, so the area kernel is left on automatic.
  const auto kernel = algorithm == etg::kArea ? static_cast<etg::detail::AreaKernel>(variant)
                                              : etg::detail::AreaKernel::automatic;
  // Each force function returns the setting it replaces. The settings outlive this call, so the
  // old values are kept and put back after the loop.
  const etg::detail::AreaKernel saved_kernel = etg::detail::force_area_kernel(kernel);
  // Both loop switches are set in every run, to false as well: variant 1 turns on the portable
  // loop, variant 2 the AVX2 loop, and variant 0 or the area algorithm neither.
  const bool saved_portable =
      etg::detail::force_portable_loops(algorithm != etg::kArea && variant == 1);
  const bool saved_avx2 = etg::detail::force_avx2_loops(algorithm != etg::kArea && variant == 2);
  const etg::PreprocessPlan plan =
      etg::build_preprocess_plan(raw_h, raw_w, 84, 84, channels, {}, false, 0, algorithm);
  const std::vector<uint8_t> frame = random_frame(raw_h, raw_w, 1);
  const std::vector<uint8_t> previous = random_frame(raw_h, raw_w, 2);
  std::optional<etg::ConstBytes> prev;
  // Only a view of previous, which must stay alive through the loop. Without it prev stays empty.
  if (with_previous) prev = etg::ConstBytes(previous);
  std::vector<uint8_t> output(84 * 84 * channels);
  for (auto _ : state) {
    etg::preprocess_rgb_frame(plan, frame, prev, output);
    benchmark::DoNotOptimize(output.data());
    benchmark::ClobberMemory();
  }
  // Put back before returning, so the choice made here does not carry over into the next
  // benchmark.
  etg::detail::force_area_kernel(saved_kernel);
  etg::detail::force_portable_loops(saved_portable);
  etg::detail::force_avx2_loops(saved_avx2);
  // One frame per iteration: the Time column is nanoseconds per frame.
  state.SetItemsProcessed(state.iterations());
}

// The argument order must match the state.range indices read above. Each pair of channels and
// previous gives 2 * 3 loop cases and 6 area kernels, so four pairs make 48 cases, plus the larger
// frame at the end.
void FrameSizes(benchmark::internal::Benchmark* b) {
  using etg::detail::AreaKernel;
  b->ArgNames({"h", "w", "c", "alg", "prev", "variant"});
  for (int64_t channels : {1, 3}) {
    for (int64_t previous : {0, 1}) {
      for (int64_t algorithm : {etg::kNearest, etg::kBilinear}) {
        for (int64_t loop : {0, 1, 2}) {
          b->Args({210, 160, channels, algorithm, previous, loop});
        }
      }
      for (AreaKernel kernel : {AreaKernel::automatic, AreaKernel::taps_scalar,
                                AreaKernel::taps_sse41, AreaKernel::separable_portable,
                                AreaKernel::separable_avx2, AreaKernel::separable_avx512}) {
        b->Args({210, 160, channels, etg::kArea, previous, static_cast<int64_t>(kernel)});
      }
    }
  }
  b->Args({240, 320, 1, etg::kArea, 0, 0});
}

BENCHMARK(BM_PreprocessRgbFrame)->Apply(FrameSizes);

}  // namespace

BENCHMARK_MAIN();
