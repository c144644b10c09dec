// How the palette-indexed cache served each lane in its last cached call.
#pragma once

#include <cstdint>
#include <span>

#include "engine/image_processor.h"
#include "engine/worker_pool.h"

namespace etg {

// Byte i = lane i's last FrameCacheResult, read under the lane's lock (one
// lane lock at a time). out holds one byte per lane slot.
void read_frame_cache_results(ImageProcessor& processor, std::span<uint8_t> out);

// The same, with the read of a lane whose lock is busy handed to
// wait(read): the caller runs read (which blocks on the lock) where waiting
// is safe. The module lets the interpreter lock go there: the engine
// function that runs under a lane lock may itself need it.
void read_frame_cache_results(ImageProcessor& processor, std::span<uint8_t> out,
                              FunctionRef<void(FunctionRef<void()>)> wait);

}  // namespace etg
