#include "preprocess/plan_cache.h"

#include <pthread.h>

#include <algorithm>

namespace etg {

namespace {

// Enough for the few geometries one program alternates between; a 240x320
// area plan holds about 1.5 MB of tables.
constexpr size_t kProcessPlans = 8;

PlanCache* process_cache = nullptr;

void lock_process_cache() { lock_for_fork(*process_cache); }
void unlock_process_cache() { unlock_after_fork(*process_cache); }

}  // namespace

bool operator==(const PlanKey& a, const PlanKey& b) {
  return a.raw_height == b.raw_height && a.raw_width == b.raw_width &&
         a.out_height == b.out_height && a.out_width == b.out_width &&
         a.out_channels == b.out_channels && a.crop.top == b.crop.top &&
         a.crop.bottom == b.crop.bottom && a.crop.left == b.crop.left &&
         a.crop.right == b.crop.right && a.mask_crop == b.mask_crop &&
         a.crop_fill == b.crop_fill && a.algorithm == b.algorithm;
}

PreprocessPlan build_plan_for(const PlanKey& key) {
  return build_preprocess_plan(key.raw_height, key.raw_width, key.out_height, key.out_width,
                               key.out_channels, key.crop, key.mask_crop, key.crop_fill,
                               key.algorithm);
}

std::shared_ptr<const PreprocessPlan> PlanCache::touch(const PlanKey& key) {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const Entry& entry) { return entry.first == key; });
  if (found == entries_.end()) return nullptr;
  std::rotate(entries_.begin(), found, found + 1);
  return entries_.front().second;
}

std::shared_ptr<const PreprocessPlan> PlanCache::find(const PlanKey& key) {
  std::lock_guard<std::mutex> lock(mu_);
  return touch(key);
}

std::shared_ptr<const PreprocessPlan> PlanCache::get(const PlanKey& key) {
  if (std::shared_ptr<const PreprocessPlan> plan = find(key)) return plan;
  // Built without the lock: other geometries are not held up meanwhile.
  auto plan = std::make_shared<const PreprocessPlan>(build_plan_for(key));
  std::lock_guard<std::mutex> lock(mu_);
  // Another caller may have built the same plan first; both are equal.
  if (std::shared_ptr<const PreprocessPlan> first = touch(key)) return first;
  if (capacity_ == 0) return plan;
  if (entries_.size() == capacity_) entries_.pop_back();
  entries_.insert(entries_.begin(), Entry{key, plan});
  return plan;
}

size_t PlanCache::size() {
  std::lock_guard<std::mutex> lock(mu_);
  return entries_.size();
}

void lock_for_fork(PlanCache& cache) { cache.mu_.lock(); }
void unlock_after_fork(PlanCache& cache) { cache.mu_.unlock(); }

PlanCache& process_plan_cache() {
  // Never destroyed: calls may still run while the process exits.
  static PlanCache* const cache = [] {
    process_cache = new PlanCache(kProcessPlans);
    pthread_atfork(&lock_process_cache, &unlock_process_cache, &unlock_process_cache);
    return process_cache;
  }();
  return *cache;
}

}  // namespace etg
