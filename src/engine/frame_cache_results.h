// How the palette-indexed cache served each lane in its last cached call.
#pragma once

#include <cstdint>
#include <span>

#include "engine/image_processor.h"

namespace etg {

// Byte i = lane i's last FrameCacheResult, read under the lane's lock (one
// lane lock at a time). out holds one byte per lane slot.
void read_frame_cache_results(ImageProcessor& processor, std::span<uint8_t> out);

}  // namespace etg
