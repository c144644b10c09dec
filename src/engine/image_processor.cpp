/*
 * Builds and tears down the engine record, and reads the environment settings that shape it.
 * Construction validates the arguments first, then acquires the plan, the worker pool and the
 * caches, and fills in the plain fields last. An early return after the record exists lets its
 * destructor run the same release routine that callers can use directly. Registration with the
 * fork handlers brackets the record's useful life: it comes last in the build and is undone first
 * in the release.
 */
#include "engine/image_processor.h"

#include <cstdlib>
#include <utility>

#include "engine/fork_locks.h"

namespace etg {

namespace {

inline constexpr uint64_t kDefaultAsyncResetThreshold = 16;

// Presence alone counts, so a variable set to an empty text or to 0 still turns its switch on.
bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// A value that is not valid UTF-8 holds a byte above 0x7F, which
// parse_env_unsigned rejects like any other non-digit.
std::optional<uint64_t> env_unsigned(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return parse_env_unsigned(value);
}

// Both sums exact: a pair whose sum leaves 64 bits fails.
bool crop_keeps_a_pixel(uint64_t low, uint64_t high, uint64_t size) {
  uint64_t sum;
  // With size 240, margins of 100 and 139 sum to 239 and leave one pixel, while 120 and 120 sum to
  // 240 and leave none.
  if (__builtin_add_overflow(low, high, &sum)) return false;
  return sum < size;
}

}  // namespace

ImageProcessor::~ImageProcessor() { release_image_processor(*this); }

void release_image_processor(ImageProcessor& processor) {
  // Comes first because the fork handlers walk the locks of every tracked processor, and must not
  // reach slots or buckets that are being dropped below.
  untrack_fork_locks(processor);
  drop_preprocess_plan(processor.plan);
  if (processor.worker_pool) shut_down(processor.worker_pool);
  drop_lane_slots(processor.lane_slots);
  drop_shared_tile_buckets(processor.shared_tile_buckets);
  // Swapping with an empty temporary gives the storage back, which clear() would not.
  std::vector<int64_t>().swap(processor.discrete_action_memo.last_actions);
}

Result<uint8_t> parse_layout(std::string_view text) {
  if (text == "hwc") return uint8_t{0};
  if (text == "chw") return uint8_t{1};
  return Error::value("layout must be 'hwc' or 'chw'");
}

std::optional<uint64_t> read_pool_threads_setting() {
  const std::optional<uint64_t> value = env_unsigned("ENV_TRELKIN_GORSE_POOL_THREADS");
  // Zero is treated like an unset variable, so the worker count is then chosen without it.
  if (!value || *value == 0) return std::nullopt;
  return value;
}

ProcessorSwitches read_processor_switches(bool optimized_profile) {
  ProcessorSwitches switches;
  if (optimized_profile) {
    // On by default in this profile. If both variables are present, the enabling one wins over the
    // disabling one.
    switches.shared_tile_cache = !env_present("ENV_TRELKIN_GORSE_DISABLE_SHARED_TILE_CACHE") ||
                                 env_present("ENV_TRELKIN_GORSE_SHARED_TILE_CACHE");
    switches.frame_sequence = true;
  } else {
    switches.shared_tile_cache = env_present("ENV_TRELKIN_GORSE_SHARED_TILE_CACHE");
    switches.frame_sequence = env_present("ENV_TRELKIN_GORSE_FRAME_SEQUENCE");
  }
  return switches;
}

uint64_t read_async_reset_threshold(uint64_t num_envs) {
  const std::optional<uint64_t> value = env_unsigned("ENV_TRELKIN_GORSE_ASYNC_RESET_THRESHOLD");
  // A value above num_envs is dropped, not clamped: with 8 environments, a setting of 10 gives the
  // default 16, while 0 is accepted as it is.
  if (value && *value <= num_envs) return *value;
  return kDefaultAsyncResetThreshold;
}

Result<std::unique_ptr<ImageProcessor>> build_image_processor(ImageProcessorArgs args) {
  // The crop list is consumed on every path.
  const std::vector<uint64_t> crop_values = std::move(args.crop);

  if (args.num_envs == 0 || args.raw_height == 0 || args.raw_width == 0 ||
      args.out_height == 0 || args.out_width == 0 || args.frame_stack == 0 ||
      args.num_threads == 0) {
    return Error::value("dimensions, frame_stack, and num_threads must be positive");
  }
  if (args.out_channels != 1 && args.out_channels != 3) {
    return Error::value("out_channels must be one or three");
  }
  if (crop_values.size() != 4) return Error::value("crop must contain top, bottom, left, right");
  // The count was tested just above, so these four accesses stay in range.
  const Crop crop{crop_values[0], crop_values[1], crop_values[2], crop_values[3]};
  if (!crop_keeps_a_pixel(crop.top, crop.bottom, args.raw_height) ||
      !crop_keeps_a_pixel(crop.left, crop.right, args.raw_width)) {
    return Error::value("crop must preserve at least one source pixel");
  }
  Result<uint8_t> algorithm = parse_algorithm(args.algorithm);
  if (!algorithm) return algorithm.error();

  auto processor = std::make_unique<ImageProcessor>();
  // Built only after the sizes and crop have passed, so the plan starts from nonzero dimensions
  // and a crop that keeps a pixel.
  processor->plan = build_preprocess_plan(args.raw_height, args.raw_width, args.out_height,
                                          args.out_width, args.out_channels, crop, args.mask_crop,
                                          args.crop_fill, algorithm.value());

  const uint64_t cpus = available_cpus();
  const uint64_t workers = choose_worker_count(read_pool_threads_setting(), args.num_threads,
                                               args.num_envs, args.optimized_profile, cpus);
  Result<WorkerPoolHandle> pool = create_worker_pool(workers, /*named=*/true);
  if (!pool) return worker_pool_error(pool.error());  // the destructor drops the plan
  processor->worker_pool = pool.take();

  // The caches exist only for a plan with tiles; otherwise both stay empty, and track_fork_locks
  // then has nothing to register.
  if (!processor->plan.tiles.empty()) {
    processor->lane_slots = new_lane_slots(args.raw_height, args.raw_width, args.out_height,
                                           args.out_width, args.num_envs);
    processor->shared_tile_buckets = new_shared_tile_buckets();
  }

  // Parsed this late, a bad layout is reported only if the algorithm was accepted and the pool
  // started, and everything acquired so far has to be released.
  Result<uint8_t> layout = parse_layout(args.layout);
  if (!layout) {
    // Caches first, then the pool (not awaited), then the plan.
    drop_shared_tile_buckets(processor->shared_tile_buckets);
    drop_lane_slots(processor->lane_slots);
    shut_down(processor->worker_pool);
    drop_preprocess_plan(processor->plan);
    return layout.error();
  }

  const ProcessorSwitches switches = read_processor_switches(args.optimized_profile);
  processor->num_envs = args.num_envs;
  processor->frame_stack = args.frame_stack;
  processor->async_reset_threshold = read_async_reset_threshold(args.num_envs);
  processor->layout = layout.value();
  processor->shared_tile_cache = switches.shared_tile_cache;
  processor->frame_sequence = switches.frame_sequence;
  // Done once nothing can fail any more. The tracker keeps a raw pointer, which stays valid when
  // the unique_ptr is moved to the caller because the record itself does not move.
  track_fork_locks(*processor);
  return processor;
}

}  // namespace etg
