#include "engine/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "common/fault.h"

namespace etg {

namespace {

// How long an idle thread keeps looking before it sleeps. Waking a sleeper
// costs tens of microseconds on some systems; spinning this long hides that
// between the pieces of a loop and between back-to-back jobs.
constexpr std::chrono::microseconds kSpinTime{100};

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

// Calls done() until it returns true or kSpinTime has passed; false then.
template <typename Done>
bool spin_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + kSpinTime;
  for (;;) {
    for (int i = 0; i < 16; ++i) {
      if (done()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
  }
}

struct Task;

// Set once by whoever runs the task; the waiter may free the task as soon as
// it sees the latch set, so set() touches nothing of it afterwards.
class Latch {
 public:
  // waker: handle of the pool whose worker waits (it keeps running that pool's
  // work and sleeps on the pool); null for a thread outside every pool.
  explicit Latch(const WorkerPoolHandle* waker) : waker_(waker) {}

  bool is_set() const { return state_.load() == kSet; }
  void set();
  // Blocks a thread that is no pool worker until set() is called.
  void block();

 private:
  static constexpr int kWaiting = 0;
  static constexpr int kSet = 1;
  static constexpr int kBlocked = 2;

  std::atomic<int> state_{kWaiting};
  const WorkerPoolHandle* waker_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;  // guarded by mu_
};

// A unit of work handed between threads; lives on the stack of the thread
// that waits for it, so handing it over allocates nothing.
struct Task {
  Task(FunctionRef<void()> f, const WorkerPoolHandle* waker) : fn(f), latch(waker) {}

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
  // consistent, like the pool's epoch, so a sleeper's last look cannot miss a push.
  std::atomic<uint64_t> count_{0};
};

struct Worker {
  TaskQueue queue;  // own tasks: pushed and popped at the back, stolen from the front
  std::atomic<bool> terminate{false};
};

// What the calling thread is, when it is a pool worker.
struct WorkerContext {
  WorkerPool* pool;
  uint64_t index;
  const WorkerPoolHandle* handle;  // the worker's own count on its pool
};

thread_local const WorkerContext* tls_worker = nullptr;
thread_local std::string tls_worker_name;

std::atomic<uint64_t> fail_start_index{UINT64_MAX};
std::atomic<int> fail_start_error{0};

std::string worker_name(uint64_t index) {
  return std::string(kWorkerNamePrefix) + std::to_string(index);
}

}  // namespace

// Shared so that a waiting caller can keep the pool alive for its own call.
class WorkerPool : public std::enable_shared_from_this<WorkerPool> {
 public:
  WorkerPool(uint64_t workers, bool named)
      : size_(workers), named_(named), workers_(new Worker[workers]) {}

  uint64_t size() const { return size_; }
  bool named() const { return named_; }

  // False when the pool has been shut down.
  bool inject(Task* task) {
    if (!injector_.push_back(task)) return false;
    announce_work();
    return true;
  }

  void push_local(uint64_t self, Task* task) {
    workers_[self].queue.push_back(task);
    announce_work();
  }

  bool pop_local_if(uint64_t self, Task* task) { return workers_[self].queue.pop_back_if(task); }

  // Runs tasks until the worker has been told to exit and finds nothing to do.
  void worker_loop(uint64_t self) {
    const std::atomic<bool>& terminate = workers_[self].terminate;
    for (;;) {
      Task* found = nullptr;
      spinners_.fetch_add(1);
      spin_until([&] { return (found = find_task(self)) != nullptr || terminate.load(); });
      // Leaves spinning only with a task or before looking once more below,
      // so work announced while it was counted is never left behind.
      spinners_.fetch_sub(1);
      if (found != nullptr) {
        // Work announced while this worker counted as looking may still be
        // queued with nobody looking: pass the wake-up on.
        if (spinners_.load() == 0 && has_queued_work()) wake_one();
        run_task(found);
        continue;
      }
      // Two-phase sleep: note the epoch, look once more, then sleep unless
      // the epoch moved. Work pushed after the note moves it.
      const uint64_t seen = epoch_.load();
      const bool stop = terminate.load();
      if (Task* task = find_task(self)) {
        run_task(task);
        continue;
      }
      if (stop) return;
      sleep(seen);
    }
  }

  // Runs the pool's tasks on worker `self` until `latch` is set.
  void wait_helping(uint64_t self, const Latch& latch) {
    while (!latch.is_set()) {
      Task* found = nullptr;
      spin_until([&] { return (found = find_task(self)) != nullptr || latch.is_set(); });
      if (found != nullptr) {
        run_task(found);
        continue;
      }
      const uint64_t seen = epoch_.load();
      if (latch.is_set()) return;
      if (Task* task = find_task(self)) {
        run_task(task);
        continue;
      }
      sleep(seen);
    }
  }

  // Refuses new jobs and tells every worker to exit once idle.
  void stop() {
    injector_.close();
    for (uint64_t i = 0; i < size_; ++i) workers_[i].terminate.exchange(true);
    wake_all();
  }

  // After a task was queued: a spinning worker will find it, else wake a sleeper.
  void announce_work() {
    epoch_.fetch_add(1);
    if (spinners_.load() == 0) wake_one();
  }

  // After a latch was set or the pool stopped: the one it concerns may be any sleeper.
  void wake_all() {
    epoch_.fetch_add(1);
    if (sleepers_.load() == 0) return;
    // Taking the lock orders this after a sleeper's epoch check.
    { std::lock_guard<std::mutex> lock(sleep_mu_); }
    sleep_cv_.notify_all();
  }

 private:
  void wake_one() {
    if (sleepers_.load() == 0) return;
    { std::lock_guard<std::mutex> lock(sleep_mu_); }
    sleep_cv_.notify_one();
  }

  bool has_queued_work() const {
    for (uint64_t i = 0; i < size_; ++i) {
      if (!workers_[i].queue.empty()) return true;
    }
    return !injector_.empty();
  }

  // Own queue newest first, then the oldest task of another worker, then a new job.
  Task* find_task(uint64_t self) {
    if (Task* task = workers_[self].queue.pop_back()) return task;
    for (uint64_t k = 1; k < size_; ++k) {
      uint64_t victim = self + k;
      if (victim >= size_) victim -= size_;
      if (Task* task = workers_[victim].queue.pop_front()) return task;
    }
    return injector_.pop_front();
  }

  void sleep(uint64_t seen) {
    std::unique_lock<std::mutex> lock(sleep_mu_);
    sleepers_.fetch_add(1);
    while (epoch_.load() == seen) sleep_cv_.wait(lock);
    sleepers_.fetch_sub(1);
  }

  const uint64_t size_;
  const bool named_;
  const std::unique_ptr<Worker[]> workers_;
  TaskQueue injector_;                 // jobs from run_and_wait
  std::atomic<uint64_t> epoch_{0};     // moves on every announcement
  std::atomic<uint64_t> spinners_{0};  // idle workers still looking for work
  std::atomic<uint64_t> sleepers_{0};  // changed under sleep_mu_
  std::mutex sleep_mu_;
  std::condition_variable sleep_cv_;
};

namespace {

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
  if (self != nullptr && self->pool == waker_->get()) {
    // Our own count keeps the pool alive past the store.
    WorkerPool& pool = *self->pool;
    state_.store(kSet);
    pool.wake_all();
    return;
  }
  // A thread of another pool: the waiter may return, and its pool end, as
  // soon as the state is stored, so hold a count across the wake-up.
  const WorkerPoolHandle pool = *waker_;
  state_.store(kSet);
  pool->wake_all();
}

void Latch::block() {
  if (spin_until([&] { return is_set(); })) return;
  std::unique_lock<std::mutex> lock(mu_);
  int expected = kWaiting;
  if (!state_.compare_exchange_strong(expected, kBlocked)) return;  // already set
  while (!notified_) cv_.wait(lock);
}

struct StartArgs {
  WorkerPoolHandle pool;
  uint64_t index;
};

void* worker_main(void* raw) {
  WorkerPoolHandle pool;
  uint64_t index;
  {
    std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
    pool = std::move(args->pool);
    index = args->index;
  }
  if (pool->named()) tls_worker_name = worker_name(index);
  const WorkerContext context{pool.get(), index, &pool};
  tls_worker = &context;
  pool->worker_loop(index);
  tls_worker = nullptr;
  return nullptr;  // the last worker to leave frees the pool
}

// Returns 0 or the error number of a failed start.
int start_worker(const WorkerPoolHandle& pool, uint64_t index) {
  if (fail_start_index.load() == index) return fail_start_error.load();
  auto args = std::make_unique<StartArgs>(StartArgs{pool, index});
  pthread_t thread;
  const int error = pthread_create(&thread, nullptr, &worker_main, args.get());
  if (error != 0) return error;
  args.release();  // the thread owns it now
  // The thread cannot exit before the pool is stopped, so naming it here is safe.
  if (pool->named()) {
    const std::string name = worker_name(index).substr(0, 15);
    pthread_setname_np(thread, name.c_str());
  }
  pthread_detach(thread);
  return 0;
}

// Splits [begin, end) in halves until pieces hold at most grain items.
void split_for(uint64_t begin, uint64_t end, FunctionRef<void(uint64_t, uint64_t)> body,
               uint64_t grain) {
  if (end - begin <= grain) {
    body(begin, end);
    return;
  }
  const uint64_t mid = begin + (end - begin) / 2;
  join([&] { split_for(begin, mid, body, grain); }, [&] { split_for(mid, end, body, grain); });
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
  auto pool = std::make_shared<WorkerPool>(workers, named);
  for (uint64_t i = 0; i < workers; ++i) {
    const int error = start_worker(pool, i);
    if (error != 0) {
      pool->stop();
      return Error::runtime(std::generic_category().message(error) + " (os error " +
                            std::to_string(error) + ")");
    }
  }
  return pool;
}

Error worker_pool_error(const Error& creation_error) {
  return Error::runtime("failed to create native image worker pool: " + creation_error.message);
}

void run_and_wait(WorkerPool& pool, FunctionRef<void()> job) {
  const WorkerContext* self = tls_worker;
  if (self != nullptr && self->pool == &pool) {
    job();
    return;
  }
  // Once shut down, the workers hold the only counts on the pool: the last
  // one to exit would free it while this thread may still be announcing the
  // job or waiting on it.
  const WorkerPoolHandle keep_alive = pool.shared_from_this();
  Task task(job, self != nullptr ? self->handle : nullptr);
  const bool accepted = pool.inject(&task);
  ETG_ENSURE(accepted);  // a job for a pool that was shut down would never run
  if (self != nullptr) {
    self->pool->wait_helping(self->index, task.latch);
  } else {
    task.latch.block();
  }
  if (task.error) std::rethrow_exception(task.error);
}

void shut_down(WorkerPoolHandle& handle) {
  if (!handle) return;
  handle->stop();
  handle.reset();
}

uint64_t worker_count(const WorkerPool& pool) { return pool.size(); }

void parallel_for(uint64_t begin, uint64_t end, FunctionRef<void(uint64_t, uint64_t)> body,
                  uint64_t grain) {
  if (begin >= end) return;
  if (tls_worker == nullptr) {
    body(begin, end);
    return;
  }
  split_for(begin, end, body, std::max<uint64_t>(grain, 1));
}

void join(FunctionRef<void()> a, FunctionRef<void()> b) {
  const WorkerContext* self = tls_worker;
  if (self == nullptr) {
    a();
    b();
    return;
  }
  WorkerPool& pool = *self->pool;
  Task task(b, self->handle);
  pool.push_local(self->index, &task);
  std::exception_ptr error;
  try {
    a();
  } catch (...) {
    error = std::current_exception();
  }
  if (pool.pop_local_if(self->index, &task)) {
    if (error) std::rethrow_exception(error);  // b never started
    b();
    return;
  }
  // b was taken by another thread: wait for it, whatever a did.
  pool.wait_helping(self->index, task.latch);
  if (error) std::rethrow_exception(error);
  if (task.error) std::rethrow_exception(task.error);
}

void parallel_consume(FunctionRef<bool(uint64_t&)> next, FunctionRef<void(uint64_t)> body) {
  ConsumeState state(next, body);
  const uint64_t loops = tls_worker != nullptr ? tls_worker->pool->size() : 1;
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
