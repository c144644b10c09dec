// The tap kernel with the three channels in 32-bit SSE4.1 lanes: one
// multiply-add per tap. Valid while 255 * D < 2^32, since a pixel's weights
// sum to D; the dispatcher checks that. Compiled with -msse4.1.
#include <smmintrin.h>

#include "common/fault.h"
#include "preprocess/frame_access.h"
#include "preprocess/frame_kernels.h"

namespace etg::kernels {
namespace {

// Runs the same per-pixel walk as the scalar tap kernel, but keeps a pixel's channel sums in lanes
// 0 to 2 of one register. With every value at 255 a lane reaches 255 * D, so the largest divisor
// that fits is 16843009, giving exactly 2^32 - 1.
template <uint64_t kChannels, bool kPrevious, bool kMask>
struct AreaTapsSse41 {
  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out) {
    const ExactDivider div(plan.area_divisor);
    const AreaTap* taps = plan.area_taps.data();
    const uint64_t tap_count = plan.area_taps.size();
    const __m128i fill = _mm_set1_epi32(plan.crop_fill);
    const uint64_t wide_limit = wide_load_limit(plan);
    const uint64_t pixels = plan.out_height * plan.out_width;
    for (uint64_t i = 0; i < pixels; ++i) {
      const TapRange range = plan.area_ranges[i];
      ETG_ENSURE(range.tap_begin <= range.tap_end && range.tap_end <= tap_count);
      __m128i acc = _mm_setzero_si128();
      for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
        const AreaTap tap = taps[t];
        const __m128i w = _mm_set1_epi32(static_cast<int>(tap.weight));
        __m128i value;
        // Tested first because the marker is not a pixel index and must reach neither load below.
        if (kMask && tap.source_index == kMaskedTap) {
          // The load covers one byte beyond the pixel's three, so indices from wide_limit upwards
          // take the read_pixel branch instead.
          value = fill;
        } else if (__builtin_expect(tap.source_index < wide_limit, 1)) {
          // Four-byte loads; the fourth byte lands in the lane nobody reads.
          __m128i bytes = _mm_cvtsi32_si128(load_u32(f + 3 * uint64_t{tap.source_index}));
          if constexpr (kPrevious) {
            // The larger of the two frames' bytes is taken per channel before weighting: 10 and
            // 200 give 200.
            bytes = _mm_max_epu8(bytes,
                                 _mm_cvtsi32_si128(load_u32(p + 3 * uint64_t{tap.source_index})));
          }
          value = _mm_cvtepu8_epi32(bytes);
        } else {
          uint32_t rgb[3];
          read_pixel<kPrevious>(f, p, tap.source_index, rgb);
          value = _mm_setr_epi32(static_cast<int>(rgb[0]), static_cast<int>(rgb[1]),
                                 static_cast<int>(rgb[2]), 0);
        }
        acc = _mm_add_epi32(acc, _mm_mullo_epi32(value, w));
      }
      // The lanes hold unsigned sums but are extracted as int. Without the cast to uint32_t, a sum
      // of 3000000000 would come out negative and sign-extend into a huge 64-bit value.
      const uint64_t sums[3] = {static_cast<uint32_t>(_mm_cvtsi128_si32(acc)),
                                static_cast<uint32_t>(_mm_extract_epi32(acc, 1)),
                                static_cast<uint32_t>(_mm_extract_epi32(acc, 2))};
      store_area_pixel<kChannels, kPrevious, kMask>(plan, div, sums, f, p, i / plan.out_width,
                                                    i % plan.out_width, out);
      out += kChannels;
    }
  }
};

}  // namespace

const FrameKernels kAreaTapsSse41 = make_frame_kernels<AreaTapsSse41>();

}  // namespace etg::kernels
