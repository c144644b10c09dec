// ActionHistory: for each lane of a batched environment, the float64 action
// vectors taken so far, oldest first. The module's ActionHistory class owns
// one; the checks here run before anything is changed, so a failed call
// leaves the history as it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "common/result.h"

namespace etg {

// One lane's recorded values. Appends grow the storage by doubling, clear
// keeps it, and assign_exact gives it exactly the size of its new contents.
class LaneBuffer {
 public:
  LaneBuffer() = default;
  LaneBuffer(LaneBuffer&&) noexcept = default;
  LaneBuffer& operator=(LaneBuffer&&) noexcept = default;

  std::span<const double> values() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }

  void append(std::span<const double> values);
  void clear() { size_ = 0; }
  void assign_exact(std::span<const double> values);

 private:
  std::unique_ptr<double[]> data_;  // nullptr until the lane first holds a value
  size_t size_ = 0;
  size_t capacity_ = 0;
};

struct ActionHistory {
  std::vector<LaneBuffer> histories;  // one per lane; each a multiple of action_width long
  uint64_t action_width = 0;
};

// num_envs empty lanes. ValueError "num_envs and action_width must be
// positive" when either is 0.
Result<ActionHistory> build_action_history(uint64_t num_envs, uint64_t action_width);

uint64_t lane_count(const ActionHistory& history);

// (num_envs, action_width), else ValueError "actions must have shape (N, W)".
Status check_append_shape(const ActionHistory& history, std::span<const int64_t> shape);
// One row of action_width values per lane, row i to lane i.
void append_actions(ActionHistory& history, std::span<const double> rows);

// IndexError "lane is out of range" unless lane < num_envs.
Status check_lane_index(const ActionHistory& history, uint64_t lane);
// Any number of rows of action_width values, else ValueError
// "actions must have shape (steps, W)".
Status check_replacement_shape(const ActionHistory& history, std::span<const int64_t> shape);
void replace_lane(ActionHistory& history, uint64_t lane, std::span<const double> rows);

// (num_envs,), else ValueError "mask must have shape (N,)".
Status check_clear_mask(const ActionHistory& history, std::span<const int64_t> shape);
// Empties the lanes whose mask byte is non-zero, keeping their storage.
void clear_lanes(ActionHistory& history, std::span<const uint8_t> mask);

// The lane's values, its steps one after another.
std::span<const double> lane_values(const ActionHistory& history, uint64_t lane);

}  // namespace etg
