/*
 * Expands action indices into rows of a table, skipping the work when a call repeats the last
 * complete one. The shape check compares the arrays with the processor and reports a mismatch as
 * an error value; the copy step then treats inconsistent flat lengths as an internal fault. The
 * memo is compared, used and updated under a single hold of its lock, and it changes only after
 * every row has been copied.
 */
#include "engine/discrete_actions.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/fault.h"

namespace etg {

namespace {

bool memo_matches(const DiscreteActionMemo& memo, const DiscreteActionBuffers& buffers) {
  return memo.last_output_address == buffers.output_address && memo.last_width == buffers.width &&
         std::equal(memo.last_actions.begin(), memo.last_actions.end(), buffers.actions.begin(),
                    buffers.actions.end());
}

Error action_out_of_range(uint64_t table_rows) {
  // Handled apart because table_rows - 1 would wrap around to a huge bound in the message below.
  if (table_rows == 0) {
    return Error::value("actions must index a table row, but the table has no rows");
  }
  return Error::value("actions must be in [0, " + std::to_string(table_rows - 1) + "]");
}

}  // namespace

Status validate_discrete_action_shapes(const ImageProcessor& processor, Shape actions, Shape table,
                                       Shape output) {
  // The rank tests come before the element accesses they guard, so a shape of the wrong rank is
  // never indexed.
  const bool ok = actions.size() == 1 && static_cast<uint64_t>(actions[0]) == processor.num_envs &&
                  table.size() == 2 && output.size() == 2 &&
                  static_cast<uint64_t>(output[0]) == processor.num_envs &&
                  output[1] == table[1];
  if (!ok) return Error::value("discrete action arrays have invalid shapes");
  return {};
}

Status prepare_discrete_actions(ImageProcessor& processor, const DiscreteActionBuffers& buffers,
                                void*& output_owner) {
  const uint64_t width = buffers.width;
  const uint64_t rows = buffers.actions.size();
  // Each length is a whole number of rows, checked without a product that could wrap.
  ETG_ENSURE(width == 0 ? buffers.table.empty() && buffers.output.empty()
                        : buffers.table.size() % width == 0 &&
                              buffers.table.size() / width == buffers.table_rows &&
                              buffers.output.size() % width == 0 &&
                              buffers.output.size() / width == rows);

  // Held through the copy as well, so two calls on one processor cannot interleave their writes
  // with the memo's update.
  std::lock_guard<std::mutex> lock(processor.discrete_action_memo_lock);
  DiscreteActionMemo& memo = processor.discrete_action_memo;
  if (memo_matches(memo, buffers)) return {};
  for (uint64_t i = 0; i < rows; ++i) {
    const int64_t action = buffers.actions[i];
    if (action < 0 || static_cast<uint64_t>(action) >= buffers.table_rows) {
      return action_out_of_range(buffers.table_rows);
    }
    // Actions are still range-checked when rows are empty; only the copy is skipped, since empty
    // spans may hold null pointers, which memcpy does not allow.
    if (width != 0) {
      std::memcpy(buffers.output.data() + i * width,
                  buffers.table.data() + static_cast<uint64_t>(action) * width,
                  width * sizeof(double));
    }
  }
  memo.last_actions.assign(buffers.actions.begin(), buffers.actions.end());
  memo.last_output_address = buffers.output_address;
  memo.last_width = width;
  std::swap(memo.last_output_owner, output_owner);
  return {};
}

}  // namespace etg
