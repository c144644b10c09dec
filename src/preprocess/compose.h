// The stacked observation of one lane, oldest frame first, composed from the
// lane's ring of frame_stack output frames.
#pragma once

#include <cstdint>
#include <span>

#include "preprocess/plan.h"

namespace etg {

enum : uint8_t { kLayoutHwc = 0, kLayoutChw = 1 };

// Frame k of the observation is slot (head + 1 + k) mod frame_stack, the sum
// wrapping at 2^64. Any layout other than kLayoutChw is composed as hwc.
// stack and output are the lane's regions, frame_stack * F bytes each.
void compose_stacked_observation(const PreprocessPlan& plan, uint64_t frame_stack, uint8_t layout,
                                 std::span<const uint8_t> stack, uint64_t head,
                                 std::span<uint8_t> output);

}  // namespace etg
