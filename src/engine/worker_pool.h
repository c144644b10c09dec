// WorkerPool: a fixed set of work-stealing worker threads. Jobs are run with
// run_and_wait; inside a job, parallel_for, join and parallel_consume spread
// work over the workers of the pool that runs it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "common/result.h"

namespace etg {

// A non-owning reference to a callable; the callable must outlive the call.
template <typename Signature>
class FunctionRef;

template <typename R, typename... Args>
class FunctionRef<R(Args...)> {
 public:
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, FunctionRef>>>
  FunctionRef(F&& f)  // NOLINT: implicit by design
      : object_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* object, Args... args) -> R {
          return (*static_cast<std::remove_reference_t<F>*>(object))(std::forward<Args>(args)...);
        }) {}
  R operator()(Args... args) const { return call_(object_, std::forward<Args>(args)...); }

 private:
  void* object_;
  R (*call_)(void*, Args...);
};

// One pool: its size, its names and its threads in this process; lives while a
// handle holds it (the threads keep their shared state alive on their own).
class WorkerPool;
using WorkerPoolHandle = std::shared_ptr<WorkerPool>;

inline constexpr uint64_t kMaxPoolWorkers = 65535;
inline constexpr std::string_view kWorkerNamePrefix = "env-trelkin-gorse-image-";

// Starts `workers` threads (1 to 65535) in index order. Named pools call
// worker i "env-trelkin-gorse-image-<i>" (the OS gets the first 15 bytes).
// A thread that cannot start: the started ones are told to exit and the error
// text is "<strerror> (os error N)"; worker_pool_error wraps it.
Result<WorkerPoolHandle> create_worker_pool(uint64_t workers, bool named);

// RuntimeError "failed to create native image worker pool: " + text.
Error worker_pool_error(const Error& creation_error);

// Runs job on the pool and returns when it (and all work it spread) is done.
// An outside thread blocks on a latch; a worker of this pool runs it inline; a
// worker of another pool keeps running its own pool's work meanwhile.
// An exception thrown by the job or by any part of its work is rethrown here,
// once every part that started has ended. A job for a pool that was shut
// down would never run: an internal fault. A pool first used in a forked
// child (which has none of its threads) starts its workers again there, with
// the same count and names.
void run_and_wait(WorkerPool& pool, FunctionRef<void()> job);

// Sets every worker's terminate flag, wakes the sleepers and releases the
// handle without waiting; workers finish the work in hand and any job already
// queued, then exit.
void shut_down(WorkerPoolHandle& handle);

uint64_t worker_count(const WorkerPool& pool);

// Inside a job: runs body over [begin, end). A range of n items is cut at
// begin + n/2; the cutting thread keeps the lower part and offers the upper
// part to the pool's other workers, down to ranges of `grain` items, each
// processed by one thread in increasing order. The sleeping workers that the
// pieces can use are woken at once. Outside a pool: serial.
void parallel_for(uint64_t begin, uint64_t end, FunctionRef<void(uint64_t, uint64_t)> body,
                  uint64_t grain = 1);

// Inside a job: runs body over [begin, end), cut by halving as parallel_for
// cuts (the lower part kept, the upper part offered), but only about once per
// worker of the pool down each path; a piece that another worker took is cut
// again as finely, so pieces stay few while nobody is idle and get smaller
// where workers take them. Wakes the sleepers it can use at once. Outside a
// pool: serial.
void parallel_for_adaptive(uint64_t begin, uint64_t end,
                           FunctionRef<void(uint64_t, uint64_t)> body);

// Inside a job: runs a here and offers b to the other workers; returns when both are done.
void join(FunctionRef<void()> a, FunctionRef<void()> b);

// Inside a job: every worker of the pool (at most one loop per thread) takes
// items from next() under one mutex, in the order next() produces them, and
// runs body on each outside the mutex. next returns false when exhausted.
void parallel_consume(FunctionRef<bool(uint64_t&)> next, FunctionRef<void(uint64_t)> body);

// The process-wide pool: unnamed threads, one per available CPU, created at
// the first call, never shut down.
WorkerPool& process_pool();

// CPUs in the process's affinity mask, capped by the cgroup CPU quota; 1 when unknown.
uint64_t available_cpus();

// Optional single "+", then one or more ASCII digits; value below 2^64.
std::optional<uint64_t> parse_env_unsigned(std::string_view text);

// Worker count of a processor pool. env_value: ENV_TRELKIN_GORSE_POOL_THREADS
// when it is usable (parsed and at least 1), else nullopt.
uint64_t choose_worker_count(std::optional<uint64_t> env_value, uint64_t num_threads,
                             uint64_t num_envs, bool optimized_profile, uint64_t cpus);

// Full name of the calling worker thread ("" outside a named pool).
const std::string& current_worker_name();

namespace detail {

// Test hook: from now on, starting worker `index` of a pool fails with
// `error_number` instead of creating the thread; nullopt restores normal starts.
void fail_worker_start_for_testing(std::optional<uint64_t> index, int error_number);

// CPU cap set by the cgroup quotas (v2 cpu.max, v1 cfs quota and period) of
// the cgroup named in `proc_cgroup` (text of /proc/self/cgroup) and of its
// ancestors, found through `mountinfo` (text of /proc/self/mountinfo).
// read_file gives a file's text, nullopt when it cannot be read. nullopt: no cap.
std::optional<uint64_t> cgroup_cpu_limit(
    std::string_view proc_cgroup, std::string_view mountinfo,
    FunctionRef<std::optional<std::string>(const std::string&)> read_file);

}  // namespace detail

}  // namespace etg
