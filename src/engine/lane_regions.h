// A lane's region of a flat batch buffer: lane i owns bytes (or elements)
// [i * size, (i + 1) * size).
#pragma once

#include <cstdint>
#include <span>

#include "common/fault.h"

namespace etg {

// Whole or partial regions of `size` bytes; lane_region faults on a partial one.
inline uint64_t region_count(uint64_t bytes, uint64_t size) {
  return bytes / size + (bytes % size != 0);
}

template <typename T>
std::span<T> lane_region(std::span<T> all, uint64_t lane, uint64_t size) {
  ETG_ENSURE(size != 0 && lane < all.size() / size);
  return all.subspan(lane * size, size);
}

}  // namespace etg
