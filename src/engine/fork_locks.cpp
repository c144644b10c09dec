#include "engine/fork_locks.h"

#include <pthread.h>

#include <mutex>
#include <new>
#include <shared_mutex>
#include <vector>

namespace etg {

namespace {

// Never destroyed: a fork may come while the process exits.
struct LiveProcessors {
  std::mutex mutex;                      // held from the prepare step to the unlock steps
  std::vector<ImageProcessor*> tracked;  // guarded by mutex
};

LiveProcessors& live() {
  static LiveProcessors* const processors = new LiveProcessors;
  return *processors;
}

// Every lane lock of a processor, then its buckets: a worker takes a bucket
// only inside its lane's lock, so once the lanes are held no worker of this
// processor waits for anything the fork holds.
void lock_before_fork() {
  LiveProcessors& processors = live();
  processors.mutex.lock();
  for (ImageProcessor* processor : processors.tracked) {
    for (LaneSlot& slot : processor->lane_slots) slot.lock.lock();
    for (SharedTileBucket& bucket : processor->shared_tile_buckets) bucket.lock.lock();
  }
}

void unlock_in_parent() {
  LiveProcessors& processors = live();
  for (ImageProcessor* processor : processors.tracked) {
    for (SharedTileBucket& bucket : processor->shared_tile_buckets) bucket.lock.unlock();
    for (LaneSlot& slot : processor->lane_slots) slot.lock.unlock();
  }
  processors.mutex.unlock();
}

// The child's only thread took every lock before the fork, under the
// parent's thread id: a reader-writer lock would not take it for the writer
// and stay held, so the child starts every lock afresh (no other thread
// exists there to hold one).
void reset_in_child() {
  LiveProcessors& processors = live();
  for (ImageProcessor* processor : processors.tracked) {
    for (SharedTileBucket& bucket : processor->shared_tile_buckets) {
      new (&bucket.lock) std::shared_mutex;
    }
    for (LaneSlot& slot : processor->lane_slots) new (&slot.lock) std::mutex;
  }
  new (&processors.mutex) std::mutex;
}

void register_fork_handlers() {
  static const int registered =
      pthread_atfork(&lock_before_fork, &unlock_in_parent, &reset_in_child);
  (void)registered;
}

}  // namespace

void track_fork_locks(ImageProcessor& processor) {
  if (processor.lane_slots.empty() && processor.shared_tile_buckets.empty()) return;
  register_fork_handlers();
  LiveProcessors& processors = live();
  std::lock_guard<std::mutex> lock(processors.mutex);
  processors.tracked.push_back(&processor);
}

void untrack_fork_locks(ImageProcessor& processor) {
  LiveProcessors& processors = live();
  std::lock_guard<std::mutex> lock(processors.mutex);
  std::erase(processors.tracked, &processor);
}

}  // namespace etg
