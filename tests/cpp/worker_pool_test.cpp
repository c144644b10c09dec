/*
 * Checks that work given to a worker pool is done exactly once, that failures and shut-downs leave
 * no running pieces or threads behind, and that CPU limits and worker counts follow from their
 * inputs. Pool tests typically hand a job to run_and_wait and then inspect variables the job
 * captured by reference, so they rely on its return coming after all of the job's work. Where a
 * test needs several workers busy at once, the pieces meet in a Rendezvous. Tests of thread exit
 * compare the process's thread count with a baseline taken after the process-wide pool has
 * started. The remaining tests feed fixed text and numbers to the parsing and sizing functions and
 * need no pool.
 */
#include "engine/worker_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/fault.h"

namespace etg {
namespace {

using Range = std::pair<uint64_t, uint64_t>;

// Shuts the pool down when the test leaves, also on a failed assertion.
class OwnedPool {
 public:
  // A constructor cannot use ASSERT macros, so a failed creation just leaves the handle empty.
  // Tests therefore check handle() before they dereference the pool.
  explicit OwnedPool(uint64_t workers, bool named = true) {
    Result<WorkerPoolHandle> created = create_worker_pool(workers, named);
    if (created) handle_ = created.take();
  }
  // This also runs after a failed creation or after a test has shut the pool down itself, so it
  // relies on shut_down accepting an empty handle.
  ~OwnedPool() { shut_down(handle_); }
  OwnedPool(const OwnedPool&) = delete;
  OwnedPool& operator=(const OwnedPool&) = delete;

  WorkerPool& operator*() const { return *handle_; }
  // Returns a reference so that a test can shut the pool down through this very handle and leave
  // it empty for the destructor.
  WorkerPoolHandle& handle() { return handle_; }

 private:
  WorkerPoolHandle handle_;
};

// Lets `parties` threads meet; false if they do not all arrive within a
// generous bound, so a broken pool fails the test instead of hanging it.
class Rendezvous {
 public:
  // Good for a single meeting: arrived_ is not reset, so repeated rounds need a new object each
  // time.
  explicit Rendezvous(int parties) : parties_(parties) {}

  bool arrive_and_wait() {
    std::unique_lock<std::mutex> lock(mu_);
    if (++arrived_ == parties_) cv_.notify_all();
    // The wait releases mu_, which lets the others arrive, and rechecks the count after spurious
    // wake-ups. The last thread to arrive finds the condition already true and does not block. On
    // a timeout the result is the condition's value at that moment.
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return arrived_ >= parties_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;  // guarded by mu_
  const int parties_;
};

// Takes the count from the kernel's "Threads:" line, so it covers the whole process and not just
// pool workers. The result is 0 if there is no such line.
uint64_t process_thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoull(line.substr(8));
  }
  return 0;
}

// Polls until the thread count is back at `baseline` or below; workers exit
// on their own after a shut-down, so this only bounds how long that may take.
bool threads_return_to(uint64_t baseline) {
  // A thousand polls 10 ms apart allow about ten seconds before the test gives up.
  for (int i = 0; i < 1000; ++i) {
    if (process_thread_count() <= baseline) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Linux keeps at most 15 characters of a thread name, so a longer worker name comes back cut.
std::string os_thread_name() {
  char name[64] = {};
  pthread_getname_np(pthread_self(), name, sizeof name);
  return name;
}

// The pieces a halving split must produce: first floor(n/2) items low.
void halving_leaves(uint64_t begin, uint64_t end, uint64_t grain, std::vector<Range>& out) {
  // An empty range yields no piece, which is how the tests state that the loop body must not be
  // called for n = 0.
  if (begin == end) return;
  if (end - begin <= grain) {
    out.emplace_back(begin, end);
    return;
  }
  // An odd length gives the low side the smaller part. With grain 3, [1000, 1005) splits at 1002
  // into [1000, 1002) and [1002, 1005), and neither is cut again.
  const uint64_t mid = begin + (end - begin) / 2;
  halving_leaves(begin, mid, grain, out);
  halving_leaves(mid, end, grain, out);
}

// Tests on this fixture run once per worker count. With one worker there is nobody to take over a
// piece, and with 16 there are often more workers than pieces.
class PoolSizeTest : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Workers, PoolSizeTest, ::testing::Values(1, 2, 3, 4, 8, 16));

TEST_P(PoolSizeTest, ParallelForVisitsEveryIndexOnceInHalvingPieces) {
  OwnedPool pool(GetParam());
  ASSERT_TRUE(pool.handle());
  const uint64_t base = 1000;  // a range that does not start at 0
  for (const uint64_t grain : {1, 3, 64}) {
    for (const uint64_t n : {0, 1, 2, 3, 4, 5, 7, 8, 9, 31, 64, 100, 257, 1000, 3001}) {
      SCOPED_TRACE("grain " + std::to_string(grain) + ", n " + std::to_string(n));
      // Sized up front because atomics cannot be moved. Counting, rather than setting a flag,
      // makes an index visited twice show up as 2.
      std::vector<std::atomic<int>> visits(n);
      std::mutex mu;
      std::vector<Range> pieces;
      run_and_wait(*pool, [&] {
        parallel_for(
            base, base + n,
            [&](uint64_t begin, uint64_t end) {
              for (uint64_t i = begin; i < end; ++i) visits[i - base].fetch_add(1);
              // Pieces run on several workers at once, so the shared vector needs the lock while
              // the atomic counters do not.
              std::lock_guard<std::mutex> lock(mu);
              pieces.emplace_back(begin, end);
            },
            grain);
      });
      for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i;
      std::vector<Range> expected;
      halving_leaves(base, base + n, grain, expected);
      // Pieces finish in any order; sorting restores the low-to-high order in which halving_leaves
      // emits them.
      std::sort(pieces.begin(), pieces.end());
      EXPECT_EQ(pieces, expected);
    }
  }
}

TEST_P(PoolSizeTest, NestedParallelLoopsVisitEveryPairOnce) {
  OwnedPool pool(GetParam());
  ASSERT_TRUE(pool.handle());
  // The triple (a, b, c) maps to cell (a * 11 + b) * 13 + c, which is unique, so the 37 * 11 * 13
  // = 5291 counters tell a skipped triple from a repeated one.
  constexpr uint64_t kOuter = 37, kMiddle = 11, kInner = 13;
  std::vector<std::atomic<int>> visits(kOuter * kMiddle * kInner);
  run_and_wait(*pool, [&] {
    parallel_for(0, kOuter, [&](uint64_t a0, uint64_t a1) {
      for (uint64_t a = a0; a < a1; ++a) {
        // The inner loops start on a worker that is already inside a piece, so it has to wait for
        // its inner pieces without blocking the pool.
        parallel_for(0, kMiddle, [&](uint64_t b0, uint64_t b1) {
          for (uint64_t b = b0; b < b1; ++b) {
            parallel_for(0, kInner, [&](uint64_t c0, uint64_t c1) {
              for (uint64_t c = c0; c < c1; ++c) visits[(a * kMiddle + b) * kInner + c]++;
            });
          }
        });
      }
    });
  });
  for (size_t i = 0; i < visits.size(); ++i) ASSERT_EQ(visits[i].load(), 1) << "cell " << i;
}

TEST_P(PoolSizeTest, ParallelConsumeHandsOutItemsInOrderOnce) {
  OwnedPool pool(GetParam());
  ASSERT_TRUE(pool.handle());
  for (const uint64_t n : {0, 1, 5, 200, 2000}) {
    SCOPED_TRACE("n " + std::to_string(n));
    std::vector<std::atomic<int>> runs(n);
    std::vector<uint64_t> handed;  // written by next() only, which runs under the iterator mutex
    std::atomic<int> inside_next{0};
    // This flag, cursor and calls_after_end are plain variables: they too are touched in next()
    // alone while the job runs, and read after run_and_wait has returned.
    bool overlapped = false;
    uint64_t cursor = 0;
    int calls_after_end = 0;
    run_and_wait(*pool, [&] {
      parallel_consume(
          [&](uint64_t& item) {
            // fetch_add returns the count before the addition, so anything but 0 means another
            // thread is inside next() at the same time.
            if (inside_next.fetch_add(1) != 0) overlapped = true;
            bool more = cursor < n;
            if (more) {
              item = cursor++;
              handed.push_back(item);
            } else if (cursor++ > n) {
              // With n = 5 the cursor is 5 after the last item. The first call at the end compares
              // 5 > 5 and moves it to 6; a further call would see 6 > 5 and be counted here.
              ++calls_after_end;
            }
            inside_next.fetch_sub(1);
            return more;
          },
          [&](uint64_t item) { runs[item].fetch_add(1); });
    });
    EXPECT_FALSE(overlapped);
    EXPECT_EQ(calls_after_end, 0) << "next() called again after it reported the end";
    // Fatal on a mismatch, because the loop below indexes handed up to n.
    ASSERT_EQ(handed.size(), n);
    for (uint64_t i = 0; i < n; ++i) {
      ASSERT_EQ(handed[i], i);
      ASSERT_EQ(runs[i].load(), 1) << "item " << i;
    }
  }
}

TEST(ParallelConsumeTest, EveryWorkerRunsOneLoop) {
  // There are as many items as workers. With fewer loops running, the last item could start only
  // after a body returned, yet no body returns before all four have arrived, so the meeting would
  // time out and met would turn false.
  constexpr int kWorkers = 4;
  OwnedPool pool(kWorkers);
  ASSERT_TRUE(pool.handle());
  // Each item waits for all the others, so this ends only with kWorkers loops at once.
  Rendezvous all_busy(kWorkers);
  std::mutex mu;
  std::set<std::thread::id> threads;
  uint64_t next_item = 0;
  bool met = true;
  run_and_wait(*pool, [&] {
    parallel_consume(
        [&](uint64_t& item) {
          // The counter needs no atomic, since calls to next() do not overlap.
          item = next_item++;
          return item < kWorkers;
        },
        [&](uint64_t) {
          const bool arrived = all_busy.arrive_and_wait();
          // Locked only after the meeting. Holding the mutex across the wait would keep the other
          // bodies from arriving.
          std::lock_guard<std::mutex> lock(mu);
          met = met && arrived;
          threads.insert(std::this_thread::get_id());
        });
  });
  EXPECT_TRUE(met);
  EXPECT_EQ(threads.size(), static_cast<size_t>(kWorkers));
}

// Depth of consume bodies on the current thread. It goes up on entry and down on exit, so a value
// above 0 on entry means the thread picked up a second body while it was waiting inside the first.
thread_local int consume_bodies_on_thread = 0;

TEST(ParallelConsumeTest, AThreadWaitingInsideABodyStartsNoSecondLoop) {
  OwnedPool pool(4);
  ASSERT_TRUE(pool.handle());
  std::atomic<uint64_t> nested{0};
  std::atomic<uint64_t> done{0};
  std::atomic<uint64_t> cursor{0};
  constexpr uint64_t kItems = 400;
  run_and_wait(*pool, [&] {
    parallel_consume(
        [&](uint64_t& item) {
          item = cursor++;
          return item < kItems;
        },
        [&](uint64_t) {
          if (consume_bodies_on_thread++ > 0) nested++;
          // Waiting for stolen halves makes this thread help with other tasks.
          std::atomic<uint64_t> sum{0};
          parallel_for(0, 64, [&](uint64_t b, uint64_t e) { sum += e - b; });
          // Adds 1 for a body whose inner loop covered all 64 indices, so the final count checks
          // every item.
          done += sum.load() == 64;
          consume_bodies_on_thread--;
        });
  });
  EXPECT_EQ(nested.load(), 0u);
  EXPECT_EQ(done.load(), kItems);
}

TEST(OutsideAPoolTest, LoopsRunSeriallyOnTheCaller) {
  std::vector<Range> pieces;
  // Outside a pool the range is not halved: [3, 10) arrives whole. The unlocked vector is enough
  // because the caller runs the body itself.
  parallel_for(3, 10, [&](uint64_t b, uint64_t e) { pieces.emplace_back(b, e); });
  EXPECT_EQ(pieces, (std::vector<Range>{{3, 10}}));
  // An empty range must not reach the body, so the count stays at the one piece from the loop
  // above.
  parallel_for(4, 4, [&](uint64_t b, uint64_t e) { pieces.emplace_back(b, e); });
  EXPECT_EQ(pieces.size(), 1u);

  std::string order;
  // Serial execution also fixes the order: the first part completes before the second begins.
  join([&] { order += 'a'; }, [&] { order += 'b'; });
  EXPECT_EQ(order, "ab");

  std::vector<uint64_t> items;
  uint64_t cursor = 0;
  parallel_consume(
      [&](uint64_t& item) {
        item = cursor++;
        return item < 3;
      },
      [&](uint64_t item) { items.push_back(item); });
  EXPECT_EQ(items, (std::vector<uint64_t>{0, 1, 2}));
}

TEST(RunAndWaitTest, FromOutsideThreadsRunsJobsOnTheWorkers) {
  OwnedPool pool(4);
  ASSERT_TRUE(pool.handle());
  constexpr int kCallers = 6, kJobs = 40;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    // c is captured by value because the loop variable changes while the threads run.
    callers.emplace_back([&, c] {
      for (int j = 0; j < kJobs; ++j) {
        // Sizes range from 50 to 124, so jobs in flight together often differ and a mixed-up
        // result shows in the sum.
        const uint64_t n = 50 + c * 7 + j;
        std::atomic<uint64_t> sum{0};
        bool on_worker = false;
        run_and_wait(*pool, [&] {
          // A plain bool is enough: the worker writes it before run_and_wait returns to the thread
          // that reads it.
          on_worker = current_worker_name().rfind(kWorkerNamePrefix, 0) == 0;
          parallel_for(0, n, [&](uint64_t b, uint64_t e) {
            for (uint64_t i = b; i < e; ++i) sum += i;
          });
        });
        // The indices 0 to n - 1 add up to n(n - 1) / 2, for example 1225 for n = 50.
        if (!on_worker || sum.load() != n * (n - 1) / 2) failures++;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
  // The test's own thread is not a worker, so its name stays empty even after pools have served
  // it.
  EXPECT_EQ(current_worker_name(), "");
}

TEST(RunAndWaitTest, FromAWorkerOfTheSamePoolRunsInlineWhileAllWorkersAreBusy) {
  constexpr int kWorkers = 2;
  OwnedPool pool(kWorkers);
  ASSERT_TRUE(pool.handle());
  Rendezvous all_busy(kWorkers);
  std::atomic<int> inline_runs{0};
  std::atomic<bool> met{true};
  std::vector<std::thread> callers;
  for (int c = 0; c < kWorkers; ++c) {
    callers.emplace_back([&] {
      run_and_wait(*pool, [&] {
        // Past this point both workers have been occupied by an outer job at the same time. An
        // inner job that was queued for another worker could then find none free, with both
        // workers waiting for each other.
        if (!all_busy.arrive_and_wait()) met = false;
        const std::thread::id outer = std::this_thread::get_id();
        // Adds 1 when the inner job ran on the thread that asked for it.
        run_and_wait(*pool, [&] { inline_runs += std::this_thread::get_id() == outer; });
      });
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_TRUE(met.load());
  EXPECT_EQ(inline_runs.load(), kWorkers);
}

TEST(RunAndWaitTest, FromAWorkerOfAnotherPoolRunsThere) {
  OwnedPool named(2, /*named=*/true);
  OwnedPool unnamed(2, /*named=*/false);
  ASSERT_TRUE(named.handle() && unnamed.handle());
  // The placeholder tells a job that saw an empty name from a job that did not run at all.
  std::string outer_name, inner_name = "unset";
  std::atomic<uint64_t> sum{0};
  run_and_wait(*named, [&] {
    outer_name = current_worker_name();
    run_and_wait(*unnamed, [&] {
      inner_name = current_worker_name();
      parallel_for(0, 100, [&](uint64_t b, uint64_t e) { sum += e - b; });
    });
  });
  EXPECT_EQ(outer_name.rfind(kWorkerNamePrefix, 0), 0u) << outer_name;
  EXPECT_EQ(inner_name, "");  // ran on the unnamed pool
  EXPECT_EQ(sum.load(), 100u);
}

// Jobs bounce between two pools; the waiting worker of each must keep
// serving its own pool, or the single-worker case deadlocks.
void ping_pong(WorkerPool& here, WorkerPool& there, int depth, std::atomic<uint64_t>& work) {
  // Each level adds 8, so a call with depth d adds (d + 1) * 8 in total.
  parallel_for(0, 8, [&](uint64_t b, uint64_t e) { work += e - b; });
  if (depth == 0) return;
  // The pools swap roles at each level, so the next level calls back into a pool whose worker is
  // still waiting here.
  run_and_wait(there, [&] { ping_pong(there, here, depth - 1, work); });
}

class TwoPoolsTest : public ::testing::TestWithParam<uint64_t> {};

INSTANTIATE_TEST_SUITE_P(Workers, TwoPoolsTest, ::testing::Values(1, 2, 4));

TEST_P(TwoPoolsTest, PoolsCallingIntoEachOtherDoNotDeadlock) {
  OwnedPool a(GetParam());
  OwnedPool b(GetParam(), /*named=*/false);
  ASSERT_TRUE(a.handle() && b.handle());
  constexpr int kCallers = 4, kDepth = 6;
  std::atomic<uint64_t> work{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Even callers enter through a and odd ones through b, so the two pools wait for each other
      // from both sides at once.
      WorkerPool& first = c % 2 == 0 ? *a : *b;
      WorkerPool& second = c % 2 == 0 ? *b : *a;
      for (int round = 0; round < 10; ++round) {
        run_and_wait(first, [&] { ping_pong(first, second, kDepth, work); });
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  // 4 callers * 10 rounds * 7 levels * 8 items make 2240.
  EXPECT_EQ(work.load(), uint64_t{kCallers} * 10 * (kDepth + 1) * 8);
}

// Where the failure is raised, relative to the caller of run_and_wait.
enum class FailurePlace { job, loop_piece, stolen_half, other_pool };

class FailureTest : public ::testing::TestWithParam<FailurePlace> {};

INSTANTIATE_TEST_SUITE_P(Places, FailureTest,
                         ::testing::Values(FailurePlace::job, FailurePlace::loop_piece,
                                           FailurePlace::stolen_half, FailurePlace::other_pool));

TEST_P(FailureTest, ReachesTheCallerAfterEveryStartedPartHasEnded) {
  OwnedPool pool(4);
  OwnedPool other(2);
  ASSERT_TRUE(pool.handle() && other.handle());
  for (const bool internal : {true, false}) {
    SCOPED_TRACE(internal ? "InternalFault" : "std::runtime_error");
    // Counts the parts that have begun and not yet ended. It must be 0 when the exception arrives,
    // because those parts use locals of this frame by reference.
    std::atomic<int> in_flight{0};
    // Starts at -1 so that the check below also fails when no handler ran.
    std::atomic<int> in_flight_at_throw{-1};
    auto fail = [&] {
      if (internal) ETG_FAULT("broken invariant");
      throw std::runtime_error("job failed");
    };
    // Pieces that are still running when another one fails.
    auto slow_loop = [&](uint64_t fail_at) {
      parallel_for(0, 256, [&](uint64_t b, uint64_t e) {
        in_flight++;
        for (uint64_t i = b; i < e; ++i) {
          if (i == fail_at) {
            // Throwing skips the decrement after the loop, so the failing piece takes itself off
            // the count first. Otherwise the count could not return to 0.
            in_flight--;
            fail();
          }
          // volatile keeps the compiler from removing the busy loop, so other pieces are likely to
          // be still running when one throws.
          volatile uint64_t spin = 0;
          for (int k = 0; k < 20000; ++k) spin = spin + k;
        }
        in_flight--;
      });
    };
    auto job = [&] {
      switch (GetParam()) {
        case FailurePlace::job:
          fail();
          break;
        case FailurePlace::loop_piece:
          // Index 137 lies in the upper half of [0, 256), the part beyond the first cut at 128, so
          // another worker may have taken the failing piece.
          slow_loop(137);
          break;
        case FailurePlace::stolen_half: {
          // Lives on this stack frame while both parts of the join use it, so join must not pass
          // the exception on before the second part has ended.
          Rendezvous both_started(2);
          join(
              [&] {
                both_started.arrive_and_wait();  // b is running elsewhere
                fail();
              },
              [&] {
                in_flight++;
                both_started.arrive_and_wait();
                // No index equals UINT64_MAX, so this loop does not fail. It keeps the second part
                // busy after the first has thrown, and join has to wait it out.
                slow_loop(UINT64_MAX);
                in_flight--;
              });
          break;
        }
        case FailurePlace::other_pool:
          // The exception crosses two pools here: from a worker of other to the waiting worker of
          // pool, and from there to the test thread.
          run_and_wait(*other, [&] { slow_loop(3); });
          break;
      }
    };
    try {
      run_and_wait(*pool, job);
      ADD_FAILURE() << "no exception";
    } catch (const InternalFault& fault) {
      // Read first in the handler, before later statements could give a straggler time to finish
      // and hide itself.
      in_flight_at_throw = in_flight.load();
      EXPECT_TRUE(internal);
      EXPECT_NE(std::string(fault.what()).find("broken invariant"), std::string::npos);
    } catch (const std::runtime_error& error) {
      in_flight_at_throw = in_flight.load();
      EXPECT_FALSE(internal);
      EXPECT_STREQ(error.what(), "job failed");
    }
    EXPECT_EQ(in_flight_at_throw.load(), 0);
    // Both pools still serve jobs.
    std::atomic<uint64_t> sum{0};
    // Reuses the same pools after the failure: 50 indices on one and a single addition on the
    // other make 51.
    run_and_wait(*pool,
                 [&] { parallel_for(0, 50, [&](uint64_t b, uint64_t e) { sum += e - b; }); });
    run_and_wait(*other, [&] { sum += 1; });
    EXPECT_EQ(sum.load(), 51u);
  }
}

TEST(JoinTest, TheFirstPartsFailureWins) {
  OwnedPool pool(2);
  ASSERT_TRUE(pool.handle());
  try {
    run_and_wait(*pool, [&] {
      // Both parts fail, and the outcome must not depend on which one throws earlier in time. The
      // caller sees the first argument's exception and the second one is dropped.
      join([] { throw std::runtime_error("a"); }, [] { throw std::runtime_error("b"); });
    });
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "a");
  }
}

TEST(ShutDownTest, ReturnsWhileAJobRunsAndTheJobFinishes) {
  OwnedPool pool(2);
  ASSERT_TRUE(pool.handle());
  std::promise<void> started, release;
  // The worker blocks on this future until the test thread releases it, which holds the job open
  // across the shut-down.
  std::shared_future<void> released = release.get_future().share();
  // A plain bool is enough, because caller.join() orders the job's write before the test reads it.
  bool finished = false;
  std::thread caller([&] {
    run_and_wait(*pool, [&] {
      started.set_value();
      released.wait();
      finished = true;
    });
  });
  // Makes sure the job is already on a worker, so shut_down meets a running job and not one that
  // is still queued.
  started.get_future().wait();
  // Would never return if it waited for the worker, which waits for us.
  shut_down(pool.handle());
  EXPECT_FALSE(pool.handle());
  // The release comes after shut_down has returned, which is what proves that shutting down did
  // not wait for the job.
  release.set_value();
  caller.join();
  EXPECT_TRUE(finished);
}

TEST(ShutDownTest, AJobForAShutDownPoolIsAFault) {
  OwnedPool pool(1);
  ASSERT_TRUE(pool.handle());
  // shut_down empties the handle it is given, so this copy is what still reaches the pool
  // afterwards. It shows that the shut-down applies to the pool itself and not just to one handle.
  WorkerPoolHandle other_count = pool.handle();
  shut_down(pool.handle());
  EXPECT_THROW(run_and_wait(*other_count, [] {}), InternalFault);
  WorkerPoolHandle empty;
  shut_down(empty);  // nothing to do
}

TEST(ShutDownTest, ThreadsExitAfterManyPoolsAreShutDown) {
  process_pool();  // its threads belong to the baseline
  const uint64_t baseline = process_thread_count();
  // The remainders mix the situations: pool 0 is shut down right after a job, pool 1 after a pause
  // without a job, pool 2 straight after its creation, and pool 9 after both a job and a pause. If
  // their threads stayed, 120 would be left over.
  for (int i = 0; i < 40; ++i) {
    Result<WorkerPoolHandle> created = create_worker_pool(3, i % 2 == 0);
    ASSERT_TRUE(created);
    WorkerPoolHandle handle = created.take();
    if (i % 3 == 0) run_and_wait(*handle, [] { parallel_for(0, 10, [](uint64_t, uint64_t) {}); });
    // Some pools are shut down after their workers have stopped spinning and sleep.
    if (i % 4 == 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    shut_down(handle);
  }
  EXPECT_TRUE(threads_return_to(baseline))
      << "threads: " << process_thread_count() << ", baseline " << baseline;
}

TEST(CreateTest, WorkerCountsOutsideOneTo65535AreFaults) {
  // A count out of range is a caller's mistake and raises InternalFault, whereas a thread that
  // fails to start is reported as an error in the Result.
  EXPECT_THROW((void)create_worker_pool(0, true), InternalFault);
  EXPECT_THROW((void)create_worker_pool(kMaxPoolWorkers + 1, true), InternalFault);
}

TEST(CreateTest, WorkersCarryTheirNamesInTheProcessAndTheirPrefixInTheSystem) {
  constexpr int kWorkers = 5;
  OwnedPool pool(kWorkers);
  ASSERT_TRUE(pool.handle());
  EXPECT_EQ(worker_count(*pool), uint64_t{kWorkers});
  // Every piece waits for all the others, so each worker takes exactly one.
  Rendezvous all_busy(kWorkers);
  std::mutex mu;
  std::set<std::string> full_names;
  std::vector<std::string> os_names, comm_names;
  bool met = true;
  run_and_wait(*pool, [&] {
    parallel_for(0, kWorkers, [&](uint64_t, uint64_t) {
      const bool arrived = all_busy.arrive_and_wait();
      // Reads the name from the kernel by thread id, a second source next to pthread_getname_np.
      std::ifstream comm("/proc/self/task/" + std::to_string(gettid()) + "/comm");
      std::string comm_name;
      std::getline(comm, comm_name);
      std::lock_guard<std::mutex> lock(mu);
      met = met && arrived;
      // A set, so two workers sharing a name would leave it one short of the expected five.
      full_names.insert(current_worker_name());
      os_names.push_back(os_thread_name());
      comm_names.push_back(comm_name);
    });
  });
  EXPECT_TRUE(met);
  std::set<std::string> expected;
  for (int i = 0; i < kWorkers; ++i)
    expected.insert("env-trelkin-gorse-image-" + std::to_string(i));
  EXPECT_EQ(full_names, expected);
  // "env-trelkin-gor" is the first 15 characters of the full names, as many as Linux keeps. The
  // worker's index is cut off, so all five system names are equal.
  const std::vector<std::string> prefix(kWorkers, "env-trelkin-gor");
  EXPECT_EQ(os_names, prefix);
  EXPECT_EQ(comm_names, prefix);
}

TEST(CreateTest, UnnamedWorkersHaveNoName) {
  OwnedPool pool(1, /*named=*/false);
  ASSERT_TRUE(pool.handle());
  std::string full = "unset", os;
  run_and_wait(*pool, [&] {
    full = current_worker_name();
    os = os_thread_name();
  });
  EXPECT_EQ(full, "");
  // A Linux thread without a name of its own inherits its creator's, so the test can only require
  // that the workers' prefix is absent.
  EXPECT_NE(os.rfind("env-trelkin-gor", 0), 0u) << os;
}

// failing_index counts from 0. The cases cover a failure before any worker runs (index 0), one
// with two workers already running (index 2 of 4), and one at the last worker (index 2 of 3).
struct StartFailureCase {
  uint64_t workers;
  uint64_t failing_index;
  int error_number;
  const char* text;
};

class StartFailureTest : public ::testing::TestWithParam<StartFailureCase> {
 protected:
  // Clears the injected failure even when an assertion leaves the test early, so that pools
  // created by later tests can start.
  void TearDown() override { detail::fail_worker_start_for_testing(std::nullopt, 0); }
};

INSTANTIATE_TEST_SUITE_P(
    Cases, StartFailureTest,
    ::testing::Values(
        StartFailureCase{4, 0, EAGAIN, "Resource temporarily unavailable (os error 11)"},
        StartFailureCase{4, 2, EAGAIN, "Resource temporarily unavailable (os error 11)"},
        StartFailureCase{3, 2, ENOMEM, "Cannot allocate memory (os error 12)"}));

TEST_P(StartFailureTest, StartedWorkersExitAndTheErrorNamesTheSystemError) {
  const StartFailureCase& c = GetParam();
  // Started before the failure is injected, so that the injection cannot hit this pool and its
  // threads count towards the baseline.
  process_pool();
  const uint64_t baseline = process_thread_count();
  detail::fail_worker_start_for_testing(c.failing_index, c.error_number);
  Result<WorkerPoolHandle> created = create_worker_pool(c.workers, true);
  detail::fail_worker_start_for_testing(std::nullopt, 0);
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().kind, ErrorKind::runtime_error);
  EXPECT_EQ(created.error().message, c.text);
  // Wrapping keeps the error kind and puts a fixed text before the system's message.
  const Error wrapped = worker_pool_error(created.error());
  EXPECT_EQ(wrapped.kind, ErrorKind::runtime_error);
  EXPECT_EQ(wrapped.message, std::string("failed to create native image worker pool: ") + c.text);
  // Workers started before the failing one have no handle through which to shut them down, so
  // creation itself must make them exit.
  EXPECT_TRUE(threads_return_to(baseline))
      << "threads: " << process_thread_count() << ", baseline " << baseline;
}

TEST(ProcessPoolTest, OnePoolOfUnnamedWorkersSizedByTheCpuCount) {
  WorkerPool& pool = process_pool();
  // Two calls must give the same object, not two pools of equal size.
  EXPECT_EQ(&pool, &process_pool());
  EXPECT_EQ(worker_count(pool), std::min(available_cpus(), kMaxPoolWorkers));
  std::string name = "unset";
  std::atomic<uint64_t> sum{0};
  run_and_wait(pool, [&] {
    name = current_worker_name();
    parallel_for(0, 1000, [&](uint64_t b, uint64_t e) { sum += e - b; });
  });
  EXPECT_EQ(name, "");
  EXPECT_EQ(sum.load(), 1000u);
}

TEST(CpuCountTest, AtLeastOneAndWithinTheAffinityMask) {
  cpu_set_t set;
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  const uint64_t cpus = available_cpus();
  EXPECT_GE(cpus, 1u);
  // The affinity mask is an upper bound here and not the expected value, so a lower result passes
  // as long as it is at least 1.
  EXPECT_LE(cpus, static_cast<uint64_t>(CPU_COUNT(&set)));
}

// proc_cgroup and mountinfo hold text in the format of the /proc files of a process, and files
// maps a path to its contents. A path that is absent from files counts as unreadable. An empty
// limit means that no quota applies.
struct CgroupCase {
  const char* name;
  const char* proc_cgroup;
  const char* mountinfo;
  std::map<std::string, std::string> files;
  std::optional<uint64_t> limit;
};

// In mountinfo the fourth field is the mounted directory within the hierarchy and the fifth is the
// mount point. Here cgroup /a/b is therefore found at /sys/fs/cgroup/a/b.
constexpr const char* kV2Mount =
    "30 1 0:26 / /sys/fs/cgroup rw,nosuid - cgroup2 cgroup2 rw,nsdelegate\n";
// A mixed layout: the v1 cpu controller has its own mount, and v2 is mounted beside it under
// unified. Quotas can come from either, so both have to be looked at.
constexpr const char* kHybridMounts =
    "36 27 0:32 / /sys/fs/cgroup rw,relatime - tmpfs tmpfs rw,mode=755\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw,relatime - cgroup cgroup rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/cpuset rw,relatime - cgroup cgroup rw,cpuset\n"
    "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
// The controller name has to match as a whole: cpuset also begins with cpu, but it is a separate
// hierarchy with a different path.
constexpr const char* kHybridCgroup = "3:cpuset:/\n2:cpu,cpuacct:/job\n0::/job\n";

// A level's limit is its quota divided by its period, rounded up, and the smallest level decides.
// 150000 / 100000 gives 2 and 5000 / 100000 gives 1. Levels of 6, 2.5 and 8 CPUs give 3.
TEST(CgroupLimitTest, QuotasOfTheProcessCgroupAndItsAncestors) {
  // Some cases turn on finding the right path. A mount of /docker/c1 removes that prefix from the
  // process's cgroup path, and \040 in mountinfo stands for a space. In v1 a quota of -1 means no
  // limit, as "max" does in v2.
  const std::vector<CgroupCase> cases = {
      {"v2 without quota",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"}},
       std::nullopt},
      {"v2 quota rounded up",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "150000 100000\n"}},
       2},
      {"v2 whole cpus",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "400000 100000\n"}},
       4},
      {"v2 below one cpu",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "5000 100000"}},
       1},
      {"v2 parent caps",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "max 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "300000 100000\n"}},
       3},
      {"v2 smallest level wins",
       "0::/a/b\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/b/cpu.max", "600000 100000\n"},
        {"/sys/fs/cgroup/a/cpu.max", "250000 100000\n"},
        {"/sys/fs/cgroup/cpu.max", "800000 100000\n"}},
       3},
      {"v2 namespace root", "0::/\n", kV2Mount, {{"/sys/fs/cgroup/cpu.max", "200000 50000\n"}}, 4},
      {"v2 unreadable text",
       "0::/a\n",
       kV2Mount,
       {{"/sys/fs/cgroup/a/cpu.max", "lots 100000\n"}},
       std::nullopt},
      {"v2 mounted below the hierarchy root",
       "0::/docker/c1\n",
       "30 1 0:26 /docker/c1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n",
       {{"/sys/fs/cgroup/cpu.max", "100000 100000\n"}},
       1},
      {"escaped mount point",
       "0::/a\n",
       "30 1 0:26 / /mnt/cg\\040two rw - cgroup2 cgroup2 rw\n",
       {{"/mnt/cg two/a/cpu.max", "700000 100000\n"}},
       7},
      {"v1 without quota",
       kHybridCgroup,
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "-1\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       std::nullopt},
      {"v1 quota",
       kHybridCgroup,
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "250000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"}},
       3},
      {"v1 and v2 both cap",
       kHybridCgroup,
       kHybridMounts,
       {{"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_quota_us", "500000\n"},
        {"/sys/fs/cgroup/cpu,cpuacct/job/cpu.cfs_period_us", "100000\n"},
        {"/sys/fs/cgroup/unified/job/cpu.max", "200000 100000\n"}},
       2},
      {"no cgroup mounts",
       "0::/a\n",
       "22 1 8:1 / / rw - ext4 /dev/sda1 rw\n",
       {{"/sys/fs/cgroup/a/cpu.max", "100000 100000\n"}},
       std::nullopt},
  };
  for (const CgroupCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<uint64_t> limit =
        detail::cgroup_cpu_limit(c.proc_cgroup, c.mountinfo, [&](const std::string& path) {
          const auto found = c.files.find(path);
          // One arm is spelled out as an optional because nullopt and a string have no common type
          // for the conditional operator.
          return found == c.files.end() ? std::nullopt : std::optional<std::string>(found->second);
        });
    EXPECT_EQ(limit, c.limit);
  }
}

TEST(ParseEnvUnsignedTest, AcceptsAnOptionalPlusAndDecimalDigitsBelow2To64) {
  // The largest accepted value is 2^64 - 1, and leading zeros do not count towards overflow.
  // Spaces and line ends are not trimmed. The case with an embedded null passes its length, since
  // a plain literal would end after the 3 and be accepted.
  const std::vector<std::pair<std::string, std::optional<uint64_t>>> cases = {
      {"0", 0},
      {"+0", 0},
      {"3", 3},
      {"+3", 3},
      {"0007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"000018446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"-0", std::nullopt},
      {"++3", std::nullopt},
      {"+-3", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"3\n", std::nullopt},
      {"3.0", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {std::string("3\0", 2), std::nullopt},
      {"\xd9\xa3", std::nullopt},  // ARABIC-INDIC DIGIT THREE
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE("\"" + text + "\"");
    EXPECT_EQ(parse_env_unsigned(text), expected);
  }
}

TEST(ChooseWorkerCountTest, FollowsTheSettingOrTheDefaultRule) {
  struct Case {
    const char* env;  // nullptr: the variable is absent
    uint64_t num_threads, num_envs;
    bool optimized;
    uint64_t cpus, expected;
  };
  // Without a setting the expected count is the smallest of num_threads, num_envs, cpus and 65535,
  // and of 4 as well when optimized. A setting replaces the CPU count and the cap of 4, but stays
  // limited by the rest: 64 with 128 threads, 32 environments and 4 CPUs gives 32.
  const std::vector<Case> cases = {
      {nullptr, 8, 16, false, 12, 8},
      {nullptr, 8, 16, true, 12, 4},
      {"0", 8, 16, false, 12, 8},
      {"", 8, 16, false, 12, 8},
      {" 3", 8, 16, false, 12, 8},
      {"3 ", 8, 16, false, 12, 8},
      {"-1", 8, 16, false, 12, 8},
      {"3.0", 8, 16, false, 12, 8},
      {"+3", 8, 16, false, 12, 3},
      {"64", 8, 16, false, 12, 8},
      {"64", 128, 32, false, 4, 32},
      {"64", 128, 32, true, 4, 32},  // the setting ignores the profile's cap of 4
      {"70000", 100000, 100000, false, 12, 65535},
      {nullptr, 100000, 100000, false, 100000, 65535},
      {nullptr, 8, 16, false, 3, 3},
      {nullptr, 2, 16, true, 12, 2},
      {nullptr, 8, 5, false, 12, 5},
      {nullptr, 1, 1, false, 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("env ") + (c.env ? "\"" + std::string(c.env) + "\"" : "absent") +
                 ", threads " + std::to_string(c.num_threads) + ", envs " +
                 std::to_string(c.num_envs) + (c.optimized ? ", optimized" : "") + ", cpus " +
                 std::to_string(c.cpus));
    std::optional<uint64_t> setting;
    if (c.env != nullptr) setting = parse_env_unsigned(c.env);
    // An unparsable text and a 0 thus both end up as no setting, and the default rule applies.
    if (setting && *setting == 0) setting.reset();  // only values of at least 1 count
    EXPECT_EQ(choose_worker_count(setting, c.num_threads, c.num_envs, c.optimized, c.cpus),
              c.expected);
  }
}

// Every node of the halving tree of [begin, end), leaves and inner nodes.
void halving_nodes(uint64_t begin, uint64_t end, std::set<Range>& out) {
  // An adaptive loop may stop cutting at any depth, so a piece is checked against all nodes and
  // not against fixed leaves. [7, 10) yields [7, 10), [7, 8), [8, 10), [8, 9) and [9, 10).
  if (begin == end) return;
  out.emplace(begin, end);
  if (end - begin == 1) return;
  const uint64_t mid = begin + (end - begin) / 2;
  halving_nodes(begin, mid, out);
  halving_nodes(mid, end, out);
}

TEST_P(PoolSizeTest, AdaptiveLoopCutsByHalvingAndVisitsEveryIndexOnce) {
  OwnedPool pool(GetParam());
  ASSERT_TRUE(pool.handle());
  const uint64_t base = 7;
  for (const uint64_t n : {0, 1, 2, 3, 5, 64, 255, 256, 1000}) {
    // Slow items give idle workers time to take over halves, which leads to deeper cuts than the
    // fast run is likely to make.
    for (const bool slow : {false, true}) {
      SCOPED_TRACE("n " + std::to_string(n) + (slow ? ", slow items" : ""));
      std::vector<std::atomic<int>> visits(n);
      std::mutex mu;
      std::vector<Range> pieces;
      run_and_wait(*pool, [&] {
        parallel_for_adaptive(base, base + n, [&](uint64_t begin, uint64_t end) {
          uint64_t expected = begin;
          for (uint64_t i = begin; i < end; ++i) {
            EXPECT_EQ(i, expected++);  // increasing order within a piece
            visits[i - base].fetch_add(1);
            if (slow) std::this_thread::sleep_for(std::chrono::microseconds(20));
          }
          std::lock_guard<std::mutex> lock(mu);
          pieces.emplace_back(begin, end);
        });
      });
      // Node membership alone would allow a piece and its own half to run both. The counts rule
      // that out, and gaps as well.
      for (uint64_t i = 0; i < n; ++i) ASSERT_EQ(visits[i].load(), 1) << "index " << i;
      std::set<Range> nodes;
      halving_nodes(base, base + n, nodes);
      for (const Range& piece : pieces) {
        EXPECT_TRUE(nodes.count(piece)) << "[" << piece.first << ", " << piece.second << ")";
        // The first cut is at n / 2.
        if (n >= 2) {
          // A piece must not straddle the first midpoint. For n = 5 that is 7 + 2 = 9, so the
          // uncut [7, 12) would fail here although it is a node of the tree.
          EXPECT_FALSE(piece.first < base + n / 2 && piece.second > base + n / 2);
        }
      }
      // Without idle workers taking pieces, about two pieces per worker.
      if (GetParam() == 1 && n >= 2) {
        // A lone worker has nobody to share with, so just the first cut remains: n = 1000 gives
        // [7, 507) and [507, 1007).
        EXPECT_EQ(pieces.size(), 2u);
      }
    }
  }
}

TEST(OutsideAPoolTest, AnAdaptiveLoopRunsAsOnePiece) {
  std::vector<Range> pieces;
  parallel_for_adaptive(2, 9, [&](uint64_t b, uint64_t e) { pieces.emplace_back(b, e); });
  // The empty range adds nothing, so the list below holds the first loop's piece alone.
  parallel_for_adaptive(4, 4, [&](uint64_t b, uint64_t e) { pieces.emplace_back(b, e); });
  EXPECT_EQ(pieces, (std::vector<Range>{{2, 9}}));
}

// Pins the calling thread (and the workers of pools it creates) to one CPU,
// so pools see a single CPU: no thread may spin while another one runs.
class OneCpu {
 public:
  // Threads inherit the affinity mask when they are created, so this object must exist before the
  // pool it is meant to affect.
  explicit OneCpu(bool active) {
    if (!active) return;
    CPU_ZERO(&saved_);
    if (sched_getaffinity(0, sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the lowest CPU the thread may already use. A fixed number could lie outside the
    // permitted set, and the pinning would then fail.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    pinned_ = sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~OneCpu() {
    // Restores the mask only if it was changed; otherwise saved_ may not hold a usable mask.
    if (pinned_) sched_setaffinity(0, sizeof saved_, &saved_);
  }
  OneCpu(const OneCpu&) = delete;
  OneCpu& operator=(const OneCpu&) = delete;

 private:
  cpu_set_t saved_;
  bool pinned_ = false;
};

struct SleepCase {
  uint64_t workers;
  bool one_cpu;
};

// Gives each case a readable and unique suffix, such as 4_workers_one_cpu, made up of characters
// that GoogleTest accepts in a name.
std::string sleep_case_name(const ::testing::TestParamInfo<SleepCase>& info) {
  return std::to_string(info.param.workers) + (info.param.one_cpu ? "_workers_one_cpu"
                                                                   : "_workers_all_cpus");
}

// Longer than every spin, so the workers are asleep when the next job comes.
void let_workers_fall_asleep() { std::this_thread::sleep_for(std::chrono::milliseconds(3)); }

class SleepingPoolTest : public ::testing::TestWithParam<SleepCase> {};

INSTANTIATE_TEST_SUITE_P(Cases, SleepingPoolTest,
                         ::testing::Values(SleepCase{2, false}, SleepCase{3, false},
                                           SleepCase{8, false}, SleepCase{16, false},
                                           SleepCase{1, true}, SleepCase{4, true}),
                         sleep_case_name);

TEST_P(SleepingPoolTest, ALoopWakesEverySleeperItCanUse) {
  // Declared ahead of the pool, so the workers start pinned. Locals are destroyed in reverse
  // order, so the pool is shut down before the mask is restored.
  const OneCpu pin(GetParam().one_cpu);
  const uint64_t workers = GetParam().workers;
  OwnedPool pool(workers);
  ASSERT_TRUE(pool.handle());
  // The pool is kept across rounds, so its workers have to fall asleep and be woken repeatedly,
  // not just once after their start.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    let_workers_fall_asleep();
    // Each piece waits for all the others: the job ends only with every worker awake.
    Rendezvous all_awake(static_cast<int>(workers));
    std::atomic<bool> met{true};
    std::mutex mu;
    std::set<std::thread::id> threads;
    run_and_wait(*pool, [&] {
      parallel_for(0, workers, [&](uint64_t, uint64_t) {
        // A worker that was not woken keeps the others here until the Rendezvous times out, which
        // makes met false instead of hanging the test.
        if (!all_awake.arrive_and_wait()) met = false;
        std::lock_guard<std::mutex> lock(mu);
        threads.insert(std::this_thread::get_id());
      });
    });
    EXPECT_TRUE(met.load());
    EXPECT_EQ(threads.size(), workers);
  }
}

TEST_P(SleepingPoolTest, CallersThatSleepAreWokenWhenTheirJobEnds) {
  const OneCpu pin(GetParam().one_cpu);
  OwnedPool pool(GetParam().workers);
  ASSERT_TRUE(pool.handle());
  constexpr int kCallers = 3, kJobs = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int j = 0; j < kJobs; ++j) {
        // Caller 0 pauses before jobs 0, 2 and 4 and caller 1 before jobs 1, 3 and 5, so the
        // callers do not all go quiet together.
        if ((c + j) % 2 == 0) let_workers_fall_asleep();
        std::atomic<uint64_t> sum{0};
        // Pieces that outlast every spin make the caller sleep on its latch.
        run_and_wait(*pool, [&] {
          parallel_for(0, 6, [&](uint64_t b, uint64_t e) {
            std::this_thread::sleep_for(std::chrono::microseconds(400));
            sum += e - b;
          });
        });
        // This catches wrong sums. A caller that was not woken at the end of its job would instead
        // hang at the join below.
        if (sum.load() != 6) failures++;
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_P(SleepingPoolTest, NestedJobsOfTwoPoolsRunAfterTheWorkersSlept) {
  const OneCpu pin(GetParam().one_cpu);
  OwnedPool a(GetParam().workers);
  OwnedPool b(GetParam().workers, /*named=*/false);
  ASSERT_TRUE(a.handle() && b.handle());
  std::atomic<uint64_t> work{0};
  constexpr int kRounds = 4, kDepth = 3;
  for (int round = 0; round < kRounds; ++round) {
    let_workers_fall_asleep();
    run_and_wait(*a, [&] {
      // A worker waiting on the other pool, whose workers sleep too, in a nested loop.
      parallel_for(0, 4, [&](uint64_t lo, uint64_t hi) {
        for (uint64_t i = lo; i < hi; ++i) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          // The loop runs on workers of a, so a is the pool ping_pong starts in, and the first hop
          // goes to the sleeping b.
          ping_pong(*a, *b, kDepth, work);
        }
      });
    });
  }
  // 4 rounds * 4 items * 4 levels * 8 make 512.
  EXPECT_EQ(work.load(), uint64_t{kRounds} * 4 * (kDepth + 1) * 8);
}

TEST_P(SleepingPoolTest, ShutDownOfSleepingPoolsReturnsAndTheirThreadsExit) {
  const OneCpu pin(GetParam().one_cpu);
  process_pool();  // its threads belong to the baseline
  const uint64_t baseline = process_thread_count();
  // Plain handles instead of OwnedPool, so that all five pools exist together and are shut down
  // before the thread count is checked.
  std::vector<WorkerPoolHandle> handles;
  for (int i = 0; i < 5; ++i) {
    Result<WorkerPoolHandle> created = create_worker_pool(GetParam().workers, i % 2 == 0);
    ASSERT_TRUE(created);
    handles.push_back(created.take());
    run_and_wait(*handles.back(), [] { parallel_for(0, 32, [](uint64_t, uint64_t) {}); });
  }
  // A sleeping worker cannot notice a shut-down by itself; shut_down has to wake it, or its thread
  // would remain and the count would stay above the baseline.
  let_workers_fall_asleep();
  for (WorkerPoolHandle& handle : handles) shut_down(handle);
  EXPECT_TRUE(threads_return_to(baseline))
      << "threads: " << process_thread_count() << ", baseline " << baseline;
}

}  // namespace
}  // namespace etg
