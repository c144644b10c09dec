// Hand-over cost of run_and_wait and scaling of a parallel loop over 64 items.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "engine/worker_pool.h"

namespace etg {
namespace {

constexpr uint64_t kItems = 64;
constexpr double kItemMicros = 20.0;

// A dependent chain the compiler cannot shorten.
uint64_t busy(uint64_t iterations) {
  uint64_t x = 88172645463325252ull;
  for (uint64_t i = 0; i < iterations; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  return x;
}

double seconds_of(uint64_t iterations) {
  const auto start = std::chrono::steady_clock::now();
  benchmark::DoNotOptimize(busy(iterations));
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Iterations of busy() that take about kItemMicros on this machine.
uint64_t item_iterations() {
  static const uint64_t iterations = [] {
    constexpr uint64_t kProbe = 1 << 22;
    double best = seconds_of(kProbe);
    for (int i = 0; i < 4; ++i) best = std::min(best, seconds_of(kProbe));
    return static_cast<uint64_t>(kProbe * kItemMicros * 1e-6 / best);
  }();
  return iterations;
}

// Time of the 64 items on one thread, best of several runs.
double serial_seconds() {
  static const double seconds = [] {
    double best = 1e9;
    for (int run = 0; run < 20; ++run)
      best = std::min(best, seconds_of(kItems * item_iterations()));
    return best;
  }();
  return seconds;
}

WorkerPoolHandle make_pool(benchmark::State& state, uint64_t workers) {
  Result<WorkerPoolHandle> pool = create_worker_pool(workers, /*named=*/true);
  if (!pool) state.SkipWithError(pool.error().message.c_str());
  return pool ? pool.take() : nullptr;
}

void BM_EmptyJobRoundTrip(benchmark::State& state) {
  WorkerPoolHandle pool = make_pool(state, static_cast<uint64_t>(state.range(0)));
  if (!pool) return;
  for (auto _ : state) run_and_wait(*pool, [] {});
  shut_down(pool);
}
BENCHMARK(BM_EmptyJobRoundTrip)->ArgName("workers")->Arg(1)->Arg(4)->Arg(8)->UseRealTime();

void BM_ParallelFor64Items(benchmark::State& state) {
  const uint64_t workers = static_cast<uint64_t>(state.range(0));
  const uint64_t iterations = item_iterations();
  const double serial = serial_seconds();
  WorkerPoolHandle pool = make_pool(state, workers);
  if (!pool) return;
  double total = 0, in_job = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run_and_wait(*pool, [&] {
      const auto job_start = std::chrono::steady_clock::now();
      parallel_for(0, kItems, [&](uint64_t begin, uint64_t end) {
        for (uint64_t i = begin; i < end; ++i) benchmark::DoNotOptimize(busy(iterations));
      });
      in_job += std::chrono::duration<double>(std::chrono::steady_clock::now() - job_start).count();
    });
    total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  shut_down(pool);
  const double loops = static_cast<double>(state.iterations());
  const double p = static_cast<double>(workers);
  // Against the ideal of P times the single-thread rate: from the caller's
  // view, and from the job's start to the loop's end (no hand-over, no wake-up of the caller).
  state.counters["efficiency"] = serial / (p * total / loops);
  state.counters["in_job_efficiency"] = serial / (p * in_job / loops);
  state.counters["item_us"] = serial / kItems * 1e6;
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kItems));
}
BENCHMARK(BM_ParallelFor64Items)->ArgName("workers")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime();

}  // namespace
}  // namespace etg

BENCHMARK_MAIN();
