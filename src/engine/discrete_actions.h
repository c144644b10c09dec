// prepare_discrete_actions_into on plain buffers: output row i becomes a copy
// of table row actions[i]. The processor's memo remembers the action values,
// the output address and the row width of the last complete call; a call that
// repeats all three writes nothing.
#pragma once

#include <cstdint>
#include <span>

#include "common/result.h"
#include "engine/image_processor.h"
#include "engine/rgb_batch.h"

namespace etg {

// actions (num_envs,), table (R, W), output (num_envs, W); else ValueError
// "discrete action arrays have invalid shapes".
Status validate_discrete_action_shapes(const ImageProcessor& processor, Shape actions, Shape table,
                                       Shape output);

// Flat views of one call, shapes already checked.
struct DiscreteActionBuffers {
  std::span<const int64_t> actions;
  std::span<const double> table;  // table_rows rows of width values
  std::span<double> output;       // actions.size() rows of width values
  uint64_t table_rows = 0;
  uint64_t width = 0;
  uint64_t output_address = 0;    // the memo's key, with the width and the action values
};

// Takes and releases the memo lock, and no other. Rows are copied as raw
// bytes, so every bit pattern arrives unchanged. An action outside [0, R)
// gives ValueError "actions must be in [0, R-1]" with rows before it already
// written and the memo unchanged; a table without rows rejects every action.
//
// output_owner is the caller's handle of the output array. A complete call
// keeps it in the memo and hands back the one the memo held (nullptr at
// first); in every other case, an internal fault included, it stays as it
// was. Either way the caller lets go of what output_owner holds afterwards,
// outside the lock.
Status prepare_discrete_actions(ImageProcessor& processor, const DiscreteActionBuffers& buffers,
                                void*& output_owner);

}  // namespace etg
