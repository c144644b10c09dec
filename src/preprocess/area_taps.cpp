// The area kernel over the plan's integer taps, one pixel at a time with
// 64-bit sums: it serves every plan.
#include "common/fault.h"
#include "preprocess/frame_access.h"
#include "preprocess/frame_kernels.h"

namespace etg::kernels {
namespace {

// Walks the output row by row, gathering each pixel's taps into three undivided channel sums that
// store_area_pixel receives together with the divider. Values 100 and 200 with weights 3 and 1 sum
// to 500, which over a divisor of 4 stands for 125.
template <uint64_t kChannels, bool kPrevious, bool kMask>
struct AreaTaps {
  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out) {
    const ExactDivider div(plan.area_divisor);
    const AreaTap* taps = plan.area_taps.data();
    const uint64_t tap_count = plan.area_taps.size();
    const uint64_t fill = plan.crop_fill;
    const uint64_t pixels = plan.out_height * plan.out_width;
    for (uint64_t i = 0; i < pixels; ++i) {
      const TapRange range = plan.area_ranges[i];
      // Checked before any tap is read, so a bad range cannot index past the tap array; an empty
      // range passes and leaves the sums at zero.
      ETG_ENSURE(range.tap_begin <= range.tap_end && range.tap_end <= tap_count);
      uint64_t sums[3] = {0, 0, 0};
      for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
        const AreaTap tap = taps[t];
        const uint64_t w = tap.weight;
        if constexpr (kMask) {
          // The marker is no pixel index, so this test must come before read_pixel.
          if (tap.source_index == kMaskedTap) {
            const uint64_t v = fill * w;
            sums[0] += v;
            sums[1] += v;
            sums[2] += v;
            continue;
          }
        }
        uint32_t rgb[3];
        read_pixel<kPrevious>(f, p, tap.source_index, rgb);
        sums[0] += rgb[0] * w;
        sums[1] += rgb[1] * w;
        sums[2] += rgb[2] * w;
      }
      store_area_pixel<kChannels, kPrevious, kMask>(plan, div, sums, f, p, i / plan.out_width,
                                                    i % plan.out_width, out);
      out += kChannels;
    }
  }
};

}  // namespace

const FrameKernels kAreaTapsScalar = make_frame_kernels<AreaTaps>();

}  // namespace etg::kernels
