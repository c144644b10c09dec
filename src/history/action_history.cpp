/*
 * Keeps each lane as one flat run of doubles. The check functions turn bad caller input into a
 * Status, while the functions that touch the lanes enforce their conditions with ETG_ENSURE, so
 * the matching check has to pass first. append_actions cuts its block into one slice per lane for
 * LaneBuffer::append; replace_lane hands a whole block to assign_exact. Both keep a lane's length
 * a multiple of action_width.
 */
#include "history/action_history.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>

#include "common/fault.h"

namespace etg {

namespace {

constexpr size_t kMaxValues = std::numeric_limits<size_t>::max() / sizeof(double);

std::unique_ptr<double[]> allocate_values(size_t count) {
  ETG_ENSURE(count <= kMaxValues);
  return std::unique_ptr<double[]>(new double[count]);
}

// The sign is tested before the cast, since -1 would turn into 2^64 - 1.
bool extent_is(int64_t extent, uint64_t expected) {
  return extent >= 0 && static_cast<uint64_t>(extent) == expected;
}

}  // namespace

void LaneBuffer::append(std::span<const double> values) {
  if (values.empty()) return;
  // Compared by subtraction because size_ + values.size() could wrap; size_ never exceeds
  // kMaxValues, so the right side cannot go below zero.
  ETG_ENSURE(values.size() <= kMaxValues - size_);
  const size_t needed = size_ + values.size();
  if (needed > capacity_) {
    // From an empty buffer doubling gives 0, so needed wins. With 4 of 4 slots used, adding 3
    // values gives max(8, 7) = 8, and adding 6 gives max(8, 10) = 10.
    const size_t doubled = capacity_ <= kMaxValues / 2 ? capacity_ * 2 : kMaxValues;
    const size_t capacity = std::max(doubled, needed);
    std::unique_ptr<double[]> grown = allocate_values(capacity);
    if (size_ != 0) std::memcpy(grown.get(), data_.get(), size_ * sizeof(double));
    data_ = std::move(grown);
    capacity_ = capacity;
  }
  std::memcpy(data_.get() + size_, values.data(), values.size() * sizeof(double));
  size_ = needed;
}

// Fills the new block before the old one is released. Empty input leaves data_ null and capacity_
// 0, where clear would keep the storage.
void LaneBuffer::assign_exact(std::span<const double> values) {
  std::unique_ptr<double[]> fresh;
  if (!values.empty()) {
    fresh = allocate_values(values.size());
    std::memcpy(fresh.get(), values.data(), values.size() * sizeof(double));
  }
  data_ = std::move(fresh);
  size_ = values.size();
  capacity_ = values.size();
}

Result<ActionHistory> build_action_history(uint64_t num_envs, uint64_t action_width) {
  if (num_envs == 0 || action_width == 0) {
    return Error::value("num_envs and action_width must be positive");
  }
  ActionHistory history;
  // A lane list too long to size is an internal fault; one that can be sized
  // but not allocated ends the process like any exhausted allocation.
  ETG_ENSURE(num_envs <= history.histories.max_size());
  history.histories.resize(num_envs);
  history.action_width = action_width;
  return history;
}

uint64_t lane_count(const ActionHistory& history) { return history.histories.size(); }

Status check_append_shape(const ActionHistory& history, std::span<const int64_t> shape) {
  if (shape.size() == 2 && extent_is(shape[0], lane_count(history)) &&
      extent_is(shape[1], history.action_width)) {
    return {};
  }
  return Error::value("actions must have shape (" + std::to_string(lane_count(history)) + ", " +
                      std::to_string(history.action_width) + ")");
}

void append_actions(ActionHistory& history, std::span<const double> rows) {
  const uint64_t width = history.action_width;
  // Dividing avoids the overflow that width * lanes could hit, and the zero test must come first.
  // For 3 lanes of width 2, 7 values pass the quotient test (7 / 2 = 3) but fail on the remainder.
  ETG_ENSURE(width != 0 && rows.size() / width == lane_count(history) &&
             rows.size() % width == 0);
  for (size_t i = 0; i < history.histories.size(); ++i) {
    history.histories[i].append(rows.subspan(i * width, width));
  }
}

Status check_lane_index(const ActionHistory& history, uint64_t lane) {
  if (lane < lane_count(history)) return {};
  return Error::index("lane is out of range");
}

Status check_replacement_shape(const ActionHistory& history, std::span<const int64_t> shape) {
  if (shape.size() == 2 && shape[0] >= 0 && extent_is(shape[1], history.action_width)) return {};
  return Error::value("actions must have shape (steps, " + std::to_string(history.action_width) +
                      ")");
}

void replace_lane(ActionHistory& history, uint64_t lane, std::span<const double> rows) {
  ETG_ENSURE(lane < lane_count(history));
  ETG_ENSURE(history.action_width != 0 && rows.size() % history.action_width == 0);
  history.histories[lane].assign_exact(rows);
}

Status check_clear_mask(const ActionHistory& history, std::span<const int64_t> shape) {
  if (shape.size() == 1 && extent_is(shape[0], lane_count(history))) return {};
  return Error::value("mask must have shape (" + std::to_string(lane_count(history)) + ",)");
}

void clear_lanes(ActionHistory& history, std::span<const uint8_t> mask) {
  ETG_ENSURE(mask.size() == lane_count(history));
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask[i] != 0) history.histories[i].clear();
  }
}

// The span points into the lane's buffer, so a later append that grows it, or a replace_lane,
// leaves it dangling.
std::span<const double> lane_values(const ActionHistory& history, uint64_t lane) {
  ETG_ENSURE(lane < lane_count(history));
  return history.histories[lane].values();
}

}  // namespace etg
