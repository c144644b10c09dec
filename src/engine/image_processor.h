// ImageProcessor: the long-lived engine behind one batched environment. It
// fixes the frame geometry (its plan), the lane count, the ring depth and the
// observation layout once, and owns the worker pool its batch methods run on
// and, for the 240x320 to 84x84 geometry, the lane and shared tile caches.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/worker_pool.h"
#include "preprocess/lane_cache.h"
#include "preprocess/plan.h"
#include "preprocess/shared_tiles.h"

namespace etg {

// Lets a discrete action call skip an identical repeat of the previous one.
struct DiscreteActionMemo {
  std::vector<int64_t> last_actions;
  uint64_t last_output_address = 0;
  // Values per row of that output: another array at its address with rows of
  // another width lays the rows out differently and must be written.
  uint64_t last_width = 0;
  // The caller's handle of that output array (the module's reference to it),
  // so that no other array takes over its address while the memo names it.
  // Opaque here; whoever releases the record lets it go first.
  void* last_output_owner = nullptr;
};

// Every field is fixed after construction except the lane slots, the shared
// tile buckets and the memo, which carry their own locks.
struct ImageProcessor {
  PreprocessPlan plan;
  LaneSlotArray lane_slots;                // empty unless the plan has tiles
  SharedTileBuckets shared_tile_buckets;   // 49 buckets, or empty like lane_slots
  WorkerPoolHandle worker_pool;
  uint64_t num_envs = 0;
  uint64_t frame_stack = 0;
  uint64_t async_reset_threshold = 16;
  std::mutex discrete_action_memo_lock;
  DiscreteActionMemo discrete_action_memo;  // guarded by discrete_action_memo_lock
  uint8_t layout = 0;
  bool shared_tile_cache = false;
  bool frame_sequence = false;

  ImageProcessor() = default;
  ImageProcessor(const ImageProcessor&) = delete;
  ImageProcessor& operator=(const ImageProcessor&) = delete;
  ~ImageProcessor();
};

// The constructor's arguments after conversion. crop is consumed by the build.
struct ImageProcessorArgs {
  uint64_t num_envs = 0;
  uint64_t raw_height = 0;
  uint64_t raw_width = 0;
  uint64_t out_height = 0;
  uint64_t out_width = 0;
  uint64_t out_channels = 0;
  std::vector<uint64_t> crop;
  bool mask_crop = false;
  uint8_t crop_fill = 0;
  std::string_view algorithm;
  uint64_t frame_stack = 0;
  std::string_view layout;
  uint64_t num_threads = 0;
  bool optimized_profile = false;
};

// Checks the arguments in their fixed order, builds the plan, starts the pool,
// builds the lane caches for the special geometry, parses the layout and reads
// the environment settings. On failure everything built so far is released.
Result<std::unique_ptr<ImageProcessor>> build_image_processor(ImageProcessorArgs args);

// "hwc" 0, "chw" 1, exact and case-sensitive.
Result<uint8_t> parse_layout(std::string_view text);

// Releases the plan, shuts the pool down without waiting for its threads, then
// drops the lane slots, the shared tile buckets and the memo, in that order.
// The destructor does this; calling it twice is harmless.
void release_image_processor(ImageProcessor& processor);

// Environment settings, read afresh by every construction.
struct ProcessorSwitches {
  bool shared_tile_cache = false;
  bool frame_sequence = false;
};

// ENV_TRELKIN_GORSE_POOL_THREADS when it parses and is at least 1.
std::optional<uint64_t> read_pool_threads_setting();
ProcessorSwitches read_processor_switches(bool optimized_profile);
// ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD when it parses and is at most
// num_envs, else 16.
uint64_t read_async_reset_threshold(uint64_t num_envs);

}  // namespace etg
