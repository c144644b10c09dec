// PlanCache: the most recently used preprocessing plans, keyed by every
// argument that shapes a plan, so that repeated calls with one geometry build
// their plan once. A plan is a pure function of its key.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "preprocess/plan.h"

namespace etg {

struct PlanKey {
  uint64_t raw_height = 0, raw_width = 0;
  uint64_t out_height = 0, out_width = 0;
  uint64_t out_channels = 0;
  Crop crop;
  bool mask_crop = false;
  uint8_t crop_fill = 0;
  uint8_t algorithm = kNearest;
};

bool operator==(const PlanKey& a, const PlanKey& b);

// Builds the plan of `key` (the caller has checked the crop).
PreprocessPlan build_plan_for(const PlanKey& key);

// Thread-safe; holds at most `capacity` plans, dropping the least recently
// used. A plan handed out stays valid after it has been dropped.
class PlanCache {
 public:
  explicit PlanCache(size_t capacity) : capacity_(capacity) {}
  PlanCache(const PlanCache&) = delete;
  PlanCache& operator=(const PlanCache&) = delete;

  // The cached plan of `key`, or null.
  std::shared_ptr<const PreprocessPlan> find(const PlanKey& key);
  // The cached plan of `key`, or a new one built outside the lock and kept.
  std::shared_ptr<const PreprocessPlan> get(const PlanKey& key);

  size_t size();

 private:
  using Entry = std::pair<PlanKey, std::shared_ptr<const PreprocessPlan>>;

  // Moves the entry of `key` to the front and returns its plan, or null.
  std::shared_ptr<const PreprocessPlan> touch(const PlanKey& key);  // needs mu_

  friend void lock_for_fork(PlanCache&);
  friend void unlock_after_fork(PlanCache&);

  const size_t capacity_;
  std::mutex mu_;
  std::vector<Entry> entries_;  // guarded by mu_; most recently used first
};

// The process's cache of one-shot preprocessing plans. Its lock is taken
// around a fork, so a child never inherits it held.
PlanCache& process_plan_cache();

}  // namespace etg
