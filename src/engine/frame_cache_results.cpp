/*
 * Copies each lane's last result byte into out, taking a free lane lock directly and handing only
 * a blocked read to the caller's wait.
 */
#include "engine/frame_cache_results.h"

#include <mutex>

#include "common/fault.h"

namespace etg {

void read_frame_cache_results(ImageProcessor& processor, std::span<uint8_t> out) {
  read_frame_cache_results(processor, out, [](FunctionRef<void()> read) { read(); });
}

void read_frame_cache_results(ImageProcessor& processor, std::span<uint8_t> out,
                              FunctionRef<void(FunctionRef<void()>)> wait) {
  ETG_ENSURE(out.size() == processor.lane_slots.size());
  for (size_t i = 0; i < out.size(); ++i) {
    LaneSlot& slot = processor.lane_slots[i];
    if (slot.lock.try_lock()) {
      out[i] = slot.cache.last_result;
      slot.lock.unlock();
      continue;
    }
    // The lambda borrows locals by reference and fills out[i], so wait must run it before
    // returning.
    wait([&] {
      std::lock_guard<std::mutex> hold(slot.lock);
      out[i] = slot.cache.last_result;
    });
  }
}

}  // namespace etg
