// The whole-frame RGB kernels by family and instruction set, behind one
// signature. preprocess_rgb_frame has checked the buffers against the plan
// (frame and previous raw_height * raw_width * 3 bytes, output out_height *
// out_width * channels) and picks one table entry per frame.
#pragma once

#include <cstdint>

#include "preprocess/plan.h"

namespace etg::kernels {

using FrameKernel = void (*)(const PreprocessPlan& plan, const uint8_t* frame,
                             const uint8_t* previous, uint8_t* out);

struct FrameKernels {
  FrameKernel run[2][2][2];  // [three channels][previous][mask mode]
};

// A frame of a batch that runs frames in order: the rows a nearest kernel
// reads of the frame it runs next (null when none) are asked for while it
// works, and `fetched` says that the call before asked for this frame's rows.
// Either hint may be wrong at no cost but speed.
struct FrameAhead {
  const uint8_t* next_frame = nullptr;
  const uint8_t* next_previous = nullptr;
  bool fetched = false;
};

using NearestKernel = void (*)(const PreprocessPlan& plan, const uint8_t* frame,
                               const uint8_t* previous, uint8_t* out, const FrameAhead& ahead);

struct NearestKernels {
  NearestKernel run[2][2][2];  // [three channels][previous][mask mode]
};

// Kernel<kChannels, kPrevious, kMask>::run for every combination.
template <template <uint64_t, bool, bool> class Kernel>
constexpr FrameKernels make_frame_kernels() {
  return FrameKernels{{{{Kernel<1, false, false>::run, Kernel<1, false, true>::run},
                        {Kernel<1, true, false>::run, Kernel<1, true, true>::run}},
                       {{Kernel<3, false, false>::run, Kernel<3, false, true>::run},
                        {Kernel<3, true, false>::run, Kernel<3, true, true>::run}}}};
}

template <template <uint64_t, bool, bool> class Kernel>
constexpr NearestKernels make_nearest_kernels() {
  return NearestKernels{{{{Kernel<1, false, false>::run, Kernel<1, false, true>::run},
                          {Kernel<1, true, false>::run, Kernel<1, true, true>::run}},
                         {{Kernel<3, false, false>::run, Kernel<3, false, true>::run},
                          {Kernel<3, true, false>::run, Kernel<3, true, true>::run}}}};
}

extern const NearestKernels kNearestPortable;
extern const NearestKernels kNearestAvx2;
extern const NearestKernels kNearestAvx512;  // plans with nearest_runs only
extern const FrameKernels kBilinearPortable;
extern const FrameKernels kBilinearAvx2;
extern const FrameKernels kBilinearAvx512;      // plans with bilinear_groups only
extern const FrameKernels kBilinearAvx512Wide;  // the same, groups of 128-byte windows
extern const FrameKernels kAreaTapsScalar;
extern const FrameKernels kAreaTapsSse41;  // 255 * area_divisor < 2^32 only

}  // namespace etg::kernels
