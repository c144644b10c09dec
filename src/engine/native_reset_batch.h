// The native reset batch: the lanes that a mask selects are optionally reset
// in the engine, take the engine's current frame through their frame cache
// into slot 0, copy it into every other slot and get head 0; every lane's
// observation is composed again. Lanes are spread over the processor's pool
// by halving.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "common/result.h"
#include "engine/image_processor.h"
#include "engine/native_lanes.h"
#include "engine/shapes.h"

namespace etg {

// mask (N,), stack (N, fs, 84, 84, 1), heads (N,), output in the layout's
// shape; the geometry check comes first, the seed pairing after.
Status validate_native_reset_shapes(const ImageProcessor& processor, Shape mask, Shape stack,
                                    Shape heads, Shape output);

// Flat views of the arrays of one reset batch, shapes already checked.
struct NativeResetBuffers {
  std::span<const uint8_t> mask;  // a non-zero byte selects the lane
  std::span<uint8_t> stack;
  std::span<int64_t> heads;
  std::span<uint8_t> output;
  std::optional<std::span<const uint32_t>> seeds;
};

// With the interpreter lock released: runs the lane job on the processor's
// pool and waits. A failed reset or a null frame or palette leaves that lane
// untouched (not even recomposed) and sets error_flag; the other lanes are
// still done.
void run_native_reset_batch(ImageProcessor& processor, const NativeLaneApi& api,
                            const NativeResetBuffers& buffers, NativeErrorFlag& error_flag);

}  // namespace etg
