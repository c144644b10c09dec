// The separable area kernels: each output row first sums its source rows
// column-wise with the plan's reduced row weights, then each output lane sums
// its columns of that row sum; the exact sums are rounded half up and the rare
// ties resolved by the double reference from the plan's tables. One set of
// kernels per instruction set, all giving identical bytes.
#pragma once

#include <cstdint>

#include "preprocess/plan.h"

namespace etg::separable {

// The caller has checked the buffers against the plan (frame and previous
// raw_height * raw_width * 3 bytes, indices raw_height * raw_width, palette
// 768 bytes, output out_height * out_width * channels) and that
// plan.separable.usable holds.
using RgbKernel = void (*)(const PreprocessPlan& plan, const uint8_t* frame,
                           const uint8_t* previous, uint8_t* out);
// Palette-indexed frame to gray, through the palette-expanded rows.
using IndexedKernel = void (*)(const PreprocessPlan& plan, const uint8_t* indices,
                               const uint8_t* palette, uint8_t* out);

struct Kernels {
  RgbKernel rgb[2][2][2];   // [three channels][previous][mask mode]
  IndexedKernel indexed[2];  // [mask mode]
};

extern const Kernels kPortable;
extern const Kernels kAvx2;    // run only where the processor has AVX2
extern const Kernels kAvx512;  // run only where it has AVX-512 BW and VBMI

// The kernels the area dispatcher picks for plan (the forced variant of the
// tests included), with the plan's tables checked; null when the choice is a
// tap kernel.
const Kernels* kernels_for(const PreprocessPlan& plan);

}  // namespace etg::separable
