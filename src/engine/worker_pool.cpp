#include "engine/worker_pool.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fault.h"

namespace etg {

namespace {

// How long an idle worker keeps looking before it sleeps: covers the gap
// between back-to-back jobs. Only a few idle workers of a pool spin at once.
constexpr std::chrono::microseconds kIdleSpin{50};
// A worker woken for a job looks this long for its first piece.
constexpr std::chrono::microseconds kWokenSpin{20};
// A thread waiting for a latch (a caller, or a worker whose half was taken).
constexpr std::chrono::microseconds kWaitSpin{100};
constexpr uint64_t kIdleSpinnersPerPool = 2;

// Threads of every pool of the process that are awake (running or spinning),
// plus callers that spin on a latch. A thread spins only while this leaves a
// CPU for it: a spinner on a shared CPU delays the thread it waits for.
std::atomic<uint64_t> g_awake{0};
std::atomic<uint64_t> g_cpus{1};
// Moves in every forked child: a pool started before the fork has no threads there.
std::atomic<uint64_t> g_fork_generation{0};

// An idle worker leaves one CPU for the thread that will bring the next job.
bool idle_worker_may_spin() { return g_awake.load() < g_cpus.load(); }
// A waiter is counted in g_awake already.
bool waiter_may_spin() { return g_awake.load() <= g_cpus.load(); }

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Calls done() until it returns true, `limit` has passed or may_spin() turns
// false; returns the last done().
template <typename Done, typename MaySpin>
bool spin_until(std::chrono::microseconds limit, Done done, MaySpin may_spin) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (!may_spin() || std::chrono::steady_clock::now() >= deadline) return done();
  }
}

uint32_t* futex_word(std::atomic<uint32_t>& word) { return reinterpret_cast<uint32_t*>(&word); }

// Sleeps while word holds `seen` (returns at once if it does not). True when
// a wake-up ended the sleep.
bool futex_wait(std::atomic<uint32_t>& word, uint32_t seen) {
  return syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0) == 0;
}

// Returns the number of sleepers woken.
uint64_t futex_wake(std::atomic<uint32_t>& word, uint64_t count) {
  const int n = count > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(count);
  const long woken =
      syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, n, nullptr, nullptr, 0);
  return woken > 0 ? static_cast<uint64_t>(woken) : 0;
}

class Crew;
using CrewHandle = std::shared_ptr<Crew>;

// Set once by whoever runs the task; the waiter may free the task as soon as
// it sees the latch set, so set() touches nothing of it afterwards.
class Latch {
 public:
  // waker: handle of the crew whose worker waits (it keeps running that
  // crew's work and sleeps on it); null for a thread outside every pool.
  explicit Latch(const CrewHandle* waker) : waker_(waker) {}

  bool is_set() const { return state_.load() == kSet; }
  void set();
  // Blocks a thread that is no pool worker until set() is called. `starting`:
  // workers just woken for the job, which will need CPUs of their own.
  void block(uint64_t starting);
  // A waiting worker is about to sleep on its crew; false if already set.
  bool prepare_sleep() {
    int expected = kWaiting;
    return state_.compare_exchange_strong(expected, kSleeping) || expected == kSleeping;
  }

 private:
  static constexpr int kWaiting = 0;
  static constexpr int kSet = 1;
  static constexpr int kSleeping = 2;  // the waiter sleeps: set() must wake it

  std::atomic<int> state_{kWaiting};
  const CrewHandle* waker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

// A unit of work handed between threads; lives on the stack of the thread
// that waits for it, so handing it over allocates nothing.
struct Task {
  Task(FunctionRef<void()> f, const CrewHandle* waker) : fn(f), latch(waker) {}

  FunctionRef<void()> fn;
  Task* prev = nullptr;  // links, guarded by the queue that holds the task
  Task* next = nullptr;
  std::exception_ptr error;  // written by the runner before the latch is set
  Latch latch;
};

void run_task(Task* task) {
  try {
    task->fn();
  } catch (...) {
    task->error = std::current_exception();
  }
  task->latch.set();
}

// An intrusive deque of tasks behind one mutex.
class TaskQueue {
 public:
  // False once the queue is closed.
  bool push_back(Task* task) {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return false;
    task->prev = tail_;
    task->next = nullptr;
    (tail_ ? tail_->next : head_) = task;
    tail_ = task;
    count_.store(count_.load() + 1);
    return true;
  }

  Task* pop_back() {
    if (count_.load() == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    return tail_ ? unlink(tail_) : nullptr;
  }

  // Takes `task` back if nobody has taken it (it is then the newest entry).
  bool pop_back_if(Task* task) {
    if (count_.load() == 0) return false;
    std::lock_guard<std::mutex> lock(mu_);
    if (tail_ != task) return false;
    unlink(task);
    return true;
  }

  Task* pop_front() {
    if (count_.load() == 0) return nullptr;
    std::lock_guard<std::mutex> lock(mu_);
    return head_ ? unlink(head_) : nullptr;
  }

  void close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
  }

  bool empty() const { return count_.load() == 0; }

 private:
  Task* unlink(Task* task) {
    (task->prev ? task->prev->next : head_) = task->next;
    (task->next ? task->next->prev : tail_) = task->prev;
    task->prev = task->next = nullptr;
    count_.store(count_.load() - 1);
    return task;
  }

  std::mutex mu_;
  Task* head_ = nullptr;  // guarded by mu_
  Task* tail_ = nullptr;  // guarded by mu_
  bool closed_ = false;   // guarded by mu_
  // Written under mu_, read without it to pass over empty queues. Sequentially
  // consistent, like the crew's sleeper count, so a sleeper's last look cannot
  // miss a push.
  std::atomic<uint64_t> count_{0};
};

struct Worker {
  TaskQueue queue;  // own tasks: pushed and popped at the back, stolen from the front
  std::atomic<bool> terminate{false};
};

// What the calling thread is, when it is a pool worker.
struct WorkerContext {
  Crew* crew;
  uint64_t index;
  const CrewHandle* handle;  // the worker's own count on its crew
};

thread_local const WorkerContext* tls_worker = nullptr;
thread_local std::string tls_worker_name;

std::atomic<uint64_t> fail_start_index{UINT64_MAX};
std::atomic<int> fail_start_error{0};

std::string worker_name(uint64_t index) {
  return std::string(kWorkerNamePrefix) + std::to_string(index);
}

// The threads of a pool in one process and everything they share. Workers
// sleep on one futex word, so one call wakes as many as a job needs. Shared
// so that a waiting caller can keep it alive for its own call.
class Crew : public std::enable_shared_from_this<Crew> {
 public:
  Crew(uint64_t workers, bool named, uint64_t generation)
      : size_(workers), named_(named), generation_(generation), workers_(new Worker[workers]) {}

  uint64_t size() const { return size_; }
  bool named() const { return named_; }
  uint64_t generation() const { return generation_; }

  // False when the crew has been stopped. With nobody looking, two sleepers
  // are woken by one call: one takes the job, the other arrives in time to
  // wake the helpers of the job's loop, so the job's worker need not.
  // `woken`: how many sleepers were woken for it.
  bool inject(Task* task, uint64_t& woken) {
    woken = 0;
    if (!injector_.push_back(task)) return false;
    if (spinners_.load() == 0) {
      woken = wake(std::min<uint64_t>(size_, 2));
    } else {
      epoch_.fetch_add(1);
    }
    return true;
  }

  // A piece of a loop whose helpers are being woken already wakes nobody more.
  void push_local(uint64_t self, Task* task) {
    workers_[self].queue.push_back(task);
    if (pending_wakes_.load() != 0) {
      epoch_.fetch_add(1);
    } else {
      announce_work();
    }
  }

  bool pop_local_if(uint64_t self, Task* task) { return workers_[self].queue.pop_back_if(task); }

  // Runs tasks until the worker has been told to exit and finds nothing to do.
  void worker_loop(uint64_t self) {
    const std::atomic<bool>& terminate = workers_[self].terminate;
    bool woken = false;
    for (;;) {
      Task* found = find_task(self);
      bool looked = woken;  // found after sleeping or spinning
      if (found == nullptr && !terminate.load()) {
        found = idle_spin(self, woken, terminate);
        looked = true;
      }
      woken = false;
      // Whoever stops spinning serves a wake-up request it may have missed.
      pass_on_wakes();
      if (found != nullptr) {
        if (looked) pass_on_work();
        run_task(found);
        continue;
      }
      // Two-phase sleep: note the epoch, count as sleeper, look once more,
      // then sleep unless the epoch moved. A waker that moves it after the
      // note sees the sleeper count.
      const uint32_t seen = epoch_.load();
      const bool stop = terminate.load();
      sleepers_.fetch_add(1);
      found = find_task(self);
      if (found == nullptr && !stop) {
        park(seen);
        woken = true;
      }
      sleepers_.fetch_sub(1);
      if (woken) pass_on_wakes();
      if (found != nullptr) {
        pass_on_work();
        run_task(found);
        continue;
      }
      if (stop) return;
    }
  }

  // Runs the crew's tasks on worker `self` until `latch` is set.
  void wait_helping(uint64_t self, Latch& latch) {
    while (!latch.is_set()) {
      Task* found = find_task(self);
      if (found == nullptr) {
        spin_until(
            kWaitSpin, [&] { return (found = find_task(self)) != nullptr || latch.is_set(); },
            waiter_may_spin);
      }
      if (found != nullptr) {
        run_task(found);
        continue;
      }
      const uint32_t seen = epoch_.load();
      if (!latch.prepare_sleep()) return;
      sleepers_.fetch_add(1);
      found = find_task(self);
      if (found == nullptr && !latch.is_set()) {
        park(seen);
        pass_on_wakes();
        // Woken for its latch, it may leave work behind that it was counted on to take.
        if (latch.is_set() && has_queued_work()) wake(1);
      }
      sleepers_.fetch_sub(1);
      if (found != nullptr) run_task(found);
    }
  }

  // Refuses new jobs and tells every worker to exit once idle.
  void stop() {
    injector_.close();
    for (uint64_t i = 0; i < size_; ++i) workers_[i].terminate.exchange(true);
    wake_all();
  }

  // A loop about to be cut into `pieces` wants one worker per piece. The
  // sleepers that spinning workers cannot cover are woken with one call, made
  // by an idle thread: a spinning worker, a worker on its way back from sleep,
  // else the one woken here, so the thread that cuts the loop pays for one
  // wake-up at most. The request is posted before looking for such a thread,
  // so one that stops spinning or arrives after the look still sees it.
  void wake_for_pieces(uint64_t pieces) {
    const uint64_t helpers = std::min(pieces, size_) - 1;
    const uint64_t spinning = spinners_.load();
    if (helpers <= spinning || sleepers_.load() == 0) return;
    pending_wakes_.store(helpers - spinning);
    if (spinners_.load() == 0 && !someone_arriving() && wake(1) == 0) {
      // Nobody was woken to serve it: the pieces announce themselves.
      pending_wakes_.store(0);
    }
  }

  void wake_all() { wake(UINT64_MAX); }

 private:
  // After a task was queued: a spinning worker will find it, else wake a sleeper.
  void announce_work() {
    if (spinners_.load() == 0) {
      wake(1);
    } else {
      epoch_.fetch_add(1);
    }
  }

  // Returns the number of sleepers woken.
  uint64_t wake(uint64_t count) {
    epoch_.fetch_add(1);
    if (sleepers_.load() == 0) return 0;
    const uint64_t woken = futex_wake(epoch_, count);
    arriving_.fetch_add(static_cast<int64_t>(woken));
    return woken;
  }

  void park(uint32_t seen) {
    g_awake.fetch_sub(1);
    const bool woken = futex_wait(epoch_, seen);
    g_awake.fetch_add(1);
    // May run before the waker has counted this wake-up: the count dips below 0.
    if (woken) arriving_.fetch_sub(1);
  }

  bool someone_arriving() const { return arriving_.load() > 0; }

  // Wakes the sleepers a loop asked for while it still has pieces waiting;
  // called by idle threads only.
  void pass_on_wakes() {
    if (pending_wakes_.load() == 0) return;
    const uint64_t count = pending_wakes_.exchange(0);
    if (count != 0 && has_queued_work()) wake(count);
  }

  // A worker that stops looking may leave tasks that were announced while it
  // counted as looking: with nobody else looking, it wakes a sleeper for them.
  void pass_on_work() {
    if (spinners_.load() == 0 && has_queued_work()) wake(1);
  }

  bool has_queued_work() const {
    for (uint64_t i = 0; i < size_; ++i) {
      if (!workers_[i].queue.empty()) return true;
    }
    return !injector_.empty();
  }

  // Looks for work a while when a CPU is free: a woken worker always (it was
  // woken for a job), an idle one only while few others of the crew spin.
  Task* idle_spin(uint64_t self, bool woken, const std::atomic<bool>& terminate) {
    if (!idle_worker_may_spin()) return nullptr;
    const uint64_t others = spinners_.fetch_add(1);
    Task* found = nullptr;
    if (woken || others < kIdleSpinnersPerPool) {
      spin_until(
          woken ? kWokenSpin : kIdleSpin,
          [&] {
            pass_on_wakes();
            return (found = find_task(self)) != nullptr || terminate.load();
          },
          idle_worker_may_spin);
    }
    spinners_.fetch_sub(1);
    return found;
  }

  // Own queue newest first, then the oldest task of another worker, then a new job.
  Task* find_task(uint64_t self) {
    if (Task* task = workers_[self].queue.pop_back()) return task;
    for (uint64_t k = 1; k < size_; ++k) {
      uint64_t victim = self + k;
      if (victim >= size_) victim -= size_;
      if (Task* task = workers_[victim].queue.pop_front()) return task;
    }
    Task* job = injector_.pop_front();
    // Several callers may have queued jobs while one worker was looking.
    if (job != nullptr && !injector_.empty() && spinners_.load() == 0) wake(1);
    return job;
  }

  const uint64_t size_;
  const bool named_;
  const uint64_t generation_;  // g_fork_generation of the process that started the threads
  const std::unique_ptr<Worker[]> workers_;
  TaskQueue injector_;                 // jobs from run_and_wait
  std::atomic<uint32_t> epoch_{0};     // futex word; moves on every announcement
  std::atomic<uint64_t> spinners_{0};  // idle workers still looking for work
  std::atomic<uint64_t> sleepers_{0};  // workers between their last look and waking
  std::atomic<uint64_t> pending_wakes_{0};  // sleepers a loop wants woken by an idle thread
  std::atomic<int64_t> arriving_{0};  // woken workers not yet back from their sleep
};

void Latch::set() {
  if (waker_ == nullptr) {
    if (state_.exchange(kSet) == kWaiting) return;
    // The waiter is blocked and leaves only once it sees notified_.
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_one();
    return;
  }
  const WorkerContext* self = tls_worker;
  if (self != nullptr && self->crew == waker_->get()) {
    // Our own count keeps the crew alive past the store.
    Crew& crew = *self->crew;
    if (state_.exchange(kSet) == kSleeping) crew.wake_all();
    return;
  }
  // A thread of another pool: the waiter may return, and its crew end, as
  // soon as the state is stored, so hold a count across the wake-up.
  const CrewHandle crew = *waker_;
  if (state_.exchange(kSet) == kSleeping) crew->wake_all();
}

void Latch::block(uint64_t starting) {
  // Spins only on a CPU of its own; otherwise it would slow the worker down.
  const bool spin = g_awake.fetch_add(1) + starting < g_cpus.load();
  const bool done = spin && spin_until(kWaitSpin, [&] { return is_set(); }, waiter_may_spin);
  g_awake.fetch_sub(1);
  if (done) return;
  std::unique_lock<std::mutex> lock(mu_);
  int expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, kSleeping)) return;  // already set
  while (!notified_) cv_.wait(lock);
}

struct StartArgs {
  CrewHandle crew;
  uint64_t index;
};

void* worker_main(void* raw) {
  CrewHandle crew;
  uint64_t index;
  {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
    crew = std::move(args->crew);
    index = args->index;
  }
  if (crew->named()) tls_worker_name = worker_name(index);
  const WorkerContext context{crew.get(), index, &crew};
  tls_worker = &context;
  crew->worker_loop(index);
  tls_worker = nullptr;
  g_awake.fetch_sub(1);
  return nullptr;  // the last worker to leave frees the crew
}

// Returns 0 or the error number of a failed start.
int start_worker(const CrewHandle& crew, uint64_t index) {
  if (fail_start_index.load() == index) return fail_start_error.load();
  auto args = std::make_unique<StartArgs>(StartArgs{crew, index});
  pthread_t thread;
  g_awake.fetch_add(1);  // undone by the thread when it exits
  const int error = pthread_create(&thread, nullptr, &worker_main, args.get());
  if (error != 0) {
    g_awake.fetch_sub(1);
    return error;
  }
  args.release();  // the thread owns it now
  // The thread cannot exit before the crew is stopped, so naming it here is safe.
  if (crew->named()) {
    const std::string name = worker_name(index).substr(0, 15);
    pthread_setname_np(thread, name.c_str());
  }
  pthread_detach(thread);
  return 0;
}

// Shared by the consuming loops of one parallel_consume.
struct ConsumeState {
  ConsumeState(FunctionRef<bool(uint64_t&)> n, FunctionRef<void(uint64_t)> b) : next(n), body(b) {}

  std::mutex mu;
  FunctionRef<bool(uint64_t&)> next;  // called under mu
  bool finished = false;              // guarded by mu: exhausted or failed
  FunctionRef<void(uint64_t)> body;
};

// The consuming loops running on this thread, innermost first.
struct ConsumeFrame {
  const ConsumeState* state;
  const ConsumeFrame* outer;
};

thread_local const ConsumeFrame* tls_consume = nullptr;

// In a forked child only the forking thread exists: no worker is awake, and
// every pool started before the fork must start its threads again.
void reset_after_fork() {
  g_fork_generation.fetch_add(1);
  g_awake.store(0);
  tls_worker = nullptr;
  tls_consume = nullptr;
}

void register_fork_handler() {
  static const int registered = pthread_atfork(nullptr, nullptr, &reset_after_fork);
  (void)registered;
}

Result<CrewHandle> start_crew(uint64_t workers, bool named) {
  auto crew = std::make_shared<Crew>(workers, named, g_fork_generation.load());
  for (uint64_t i = 0; i < workers; ++i) {
    const int error = start_worker(crew, i);
    if (error != 0) {
      crew->stop();
      return Error::runtime(std::generic_category().message(error) + " (os error " +
                            std::to_string(error) + ")");
    }
  }
  return crew;
}

}  // namespace

// What a handle refers to: the pool's size and names, and its crew in this
// process. A pool used in a forked child starts a new crew there.
class WorkerPool {
 public:
  WorkerPool(uint64_t workers, bool named, CrewHandle crew)
      : size_(workers), named_(named), crew_(crew.get()), owned_(std::move(crew)) {}

  uint64_t size() const { return size_; }
  bool is_shut_down() const { return shut_down_.load(); }

  // The crew of this process; null once the pool was shut down.
  Crew* crew() {
    Crew* crew = crew_.load(std::memory_order_acquire);
    if (crew->generation() == g_fork_generation.load()) return crew;
    return restart();
  }

  void shut_down() {
    shut_down_.store(true);
    Crew* crew = crew_.load(std::memory_order_acquire);
    // A crew of the parent process has no threads here, and its locks may be
    // held for ever: it is left alone.
    if (crew->generation() == g_fork_generation.load()) crew->stop();
  }

 private:
  // Several threads of a child may get here at once; the lock holds the
  // process id of its holder, so a value inherited from the parent is stale.
  Crew* restart() {
    const uint64_t me = static_cast<uint64_t>(getpid());
    for (;;) {
      uint64_t held = restart_lock_.load();
      if (held == me) {
        std::this_thread::yield();
        continue;
      }
      if (restart_lock_.compare_exchange_weak(held, me)) break;
    }
    Crew* crew = crew_.load();
    if (crew->generation() != g_fork_generation.load() && !shut_down_.load()) {
      Result<CrewHandle> fresh = start_crew(size_, named_);
      if (!fresh) {
        restart_lock_.store(0);
        ETG_FAULT("the worker pool could not start its threads in the forked process");
      }
      // The parent's crew stays allocated: destroying it here would touch
      // locks that the parent's threads may have held at the fork.
      new CrewHandle(std::move(owned_));
      owned_ = fresh.take();
      crew_.store(owned_.get(), std::memory_order_release);
      crew = owned_.get();
    }
    restart_lock_.store(0);
    return crew;
  }

  const uint64_t size_;
  const bool named_;
  std::atomic<Crew*> crew_;
  CrewHandle owned_;  // the crew crew_ points to; changed under restart_lock_
  std::atomic<uint64_t> restart_lock_{0};
  std::atomic<bool> shut_down_{false};
};

namespace {

void split_for(uint64_t begin, uint64_t end, FunctionRef<void(uint64_t, uint64_t)> body,
               uint64_t grain) {
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  const uint64_t mid = begin + (end - begin) / 2;
  join([&] { split_for(begin, mid, body, grain); }, [&] { split_for(mid, end, body, grain); });
}

// `splits`: how many more times this path may be cut unless the piece is
// taken by another worker than the one that cut it.
void split_adaptive(uint64_t begin, uint64_t end, FunctionRef<void(uint64_t, uint64_t)> body,
                    uint64_t splits, const WorkerContext* cutter) {
  const WorkerContext* self = tls_worker;
  if (self != cutter) splits = std::max(splits / 2, self->crew->size());
  if (end - begin <= 1 || splits == 0) {
    body(begin, end);
    return;
  }
  const uint64_t mid = begin + (end - begin) / 2;
  const uint64_t rest = splits / 2;
  join([&] { split_adaptive(begin, mid, body, rest, self); },
       [&] { split_adaptive(mid, end, body, rest, self); });
}

void consume_loop(ConsumeState& state) {
  // A thread that already runs a loop of this state (and picked this one up
  // while waiting inside a body) leaves the items to the other loops.
  for (const ConsumeFrame* frame = tls_consume; frame != nullptr; frame = frame->outer) {
    if (frame->state == &state) return;
  }
  const ConsumeFrame frame{&state, tls_consume};
  tls_consume = &frame;
  try {
    for (;;) {
      uint64_t item;
      {
        std::lock_guard<std::mutex> lock(state.mu);
        if (state.finished) break;
        if (!state.next(item)) {
          state.finished = true;
          break;
        }
      }
      state.body(item);
    }
  } catch (...) {
    tls_consume = frame.outer;
    std::lock_guard<std::mutex> lock(state.mu);
    state.finished = true;
    throw;
  }
  tls_consume = frame.outer;
}

}  // namespace

Result<WorkerPoolHandle> create_worker_pool(uint64_t workers, bool named) {
  ETG_ENSURE(workers >= 1 && workers <= kMaxPoolWorkers);
  register_fork_handler();
  g_cpus.store(available_cpus());
  Result<CrewHandle> crew = start_crew(workers, named);
  if (!crew) return crew.error();
  return std::make_shared<WorkerPool>(workers, named, crew.take());
}

Error worker_pool_error(const Error& creation_error) {
  return Error::runtime("failed to create native image worker pool: " + creation_error.message);
}

void run_and_wait(WorkerPool& pool, FunctionRef<void()> job) {
  // A job for a pool that was shut down would never run.
  ETG_ENSURE(!pool.is_shut_down());
  Crew& crew = *pool.crew();
  const WorkerContext* self = tls_worker;
  if (self != nullptr && self->crew == &crew) {
    job();
    return;
  }
  // Once shut down, the workers hold the only counts on the crew: the last
  // one to exit would free it while this thread may still be announcing the
  // job or waiting on it.
  const CrewHandle keep_alive = crew.shared_from_this();
  Task task(job, self != nullptr ? self->handle : nullptr);
  uint64_t woken = 0;
  const bool accepted = crew.inject(&task, woken);
  ETG_ENSURE(accepted);
  if (self != nullptr) {
    self->crew->wait_helping(self->index, task.latch);
  } else {
    task.latch.block(woken);
  }
  if (task.error) std::rethrow_exception(task.error);
}

void shut_down(WorkerPoolHandle& handle) {
  if (!handle) return;
  handle->shut_down();
  handle.reset();
}

uint64_t worker_count(const WorkerPool& pool) { return pool.size(); }

void parallel_for(uint64_t begin, uint64_t end, FunctionRef<void(uint64_t, uint64_t)> body,
                  uint64_t grain) {
  if (begin >= end) return;
  const WorkerContext* self = tls_worker;
  if (self == nullptr) {
    body(begin, end);
    return;
  }
  grain = std::max<uint64_t>(grain, 1);
  const uint64_t n = end - begin;
  if (n > grain) self->crew->wake_for_pieces(n / grain + (n % grain != 0));
  split_for(begin, end, body, grain);
}

void parallel_for_adaptive(uint64_t begin, uint64_t end,
                           FunctionRef<void(uint64_t, uint64_t)> body) {
  if (begin >= end) return;
  const WorkerContext* self = tls_worker;
  if (self == nullptr) {
    body(begin, end);
    return;
  }
  const uint64_t workers = self->crew->size();
  if (end - begin > 1) self->crew->wake_for_pieces(std::min(end - begin, workers));
  split_adaptive(begin, end, body, workers, self);
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
  const WorkerContext* self = tls_worker;
  if (self == nullptr) {
    a();
    b();
    return;
  }
  Crew& crew = *self->crew;
  Task task(b, self->handle);
  crew.push_local(self->index, &task);
  std::exception_ptr error;
  try {
    a();
  } catch (...) {
    error = std::current_exception();
  }
  if (crew.pop_local_if(self->index, &task)) {
    if (error) std::rethrow_exception(error);  // b never started
    b();
    return;
  }
  // b was taken by another thread: wait for it, whatever a did.
  crew.wait_helping(self->index, task.latch);
  if (error) std::rethrow_exception(error);
  if (task.error) std::rethrow_exception(task.error);
}

void parallel_consume(FunctionRef<bool(uint64_t&)> next, FunctionRef<void(uint64_t)> body) {
  ConsumeState state(next, body);
  const uint64_t loops = tls_worker != nullptr ? tls_worker->crew->size() : 1;
  parallel_for(0, loops, [&](uint64_t first, uint64_t last) {
    for (uint64_t i = first; i < last; ++i) consume_loop(state);
  });
}

WorkerPool& process_pool() {
  // Never released: workers may still run while the process exits.
  static WorkerPoolHandle* const pool = [] {
    const uint64_t workers = std::min(available_cpus(), kMaxPoolWorkers);
    Result<WorkerPoolHandle> created = create_worker_pool(workers, /*named=*/false);
    if (!created) ETG_FAULT("the process-wide worker pool could not be created");
    return new WorkerPoolHandle(created.take());
  }();
  return **pool;
}
std::optional<uint64_t> parse_env_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

uint64_t choose_worker_count(std::optional<uint64_t> env_value, uint64_t num_threads,
                             uint64_t num_envs, bool optimized_profile, uint64_t cpus) {
  uint64_t workers;
  if (env_value && *env_value >= 1) {
    workers = std::min({*env_value, num_threads, num_envs});
  } else {
    const uint64_t cap = optimized_profile ? std::min<uint64_t>(num_threads, 4) : num_threads;
    workers = std::min({cap, num_envs, cpus});
  }
  return std::min(workers, kMaxPoolWorkers);
}

const std::string& current_worker_name() { return tls_worker_name; }

namespace detail {

void fail_worker_start_for_testing(std::optional<uint64_t> index, int error_number) {
  fail_start_error.store(error_number);
  fail_start_index.store(index.value_or(UINT64_MAX));
}

}  // namespace detail

}  // namespace etg
