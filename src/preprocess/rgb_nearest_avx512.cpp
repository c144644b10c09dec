// The nearest frame kernel with AVX-512 (BW, VBMI for the byte permutes; this
// file is compiled for them and the dispatcher runs it only where the
// processor has both): each run of output pixels is two 64-byte loads of the
// raw row and one byte permute, instead of a four-byte load per pixel.
#include <immintrin.h>

#include "preprocess/frame_access.h"
#include "preprocess/frame_kernels.h"

// GCC 12 reports the undefined pass-through operand inside its own AVX-512
// shift and narrowing intrinsics as maybe-uninitialized; every lane is written.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

namespace etg::kernels {
namespace {

// Gray of sixteen pixels in four-byte lanes R, G, B, unused.
inline __m128i gray_of_sixteen(__m512i v) {
  const __m512i rb = _mm512_and_si512(v, _mm512_set1_epi32(0x00FF00FF));
  const __m512i g = _mm512_and_si512(_mm512_srli_epi32(v, 8), _mm512_set1_epi32(0xFF));
  const __m512i sum = _mm512_add_epi32(_mm512_madd_epi16(rb, _mm512_set1_epi32(77 | 29 << 16)),
                                       _mm512_madd_epi16(g, _mm512_set1_epi32(150)));
  return _mm512_cvtepi32_epi8(_mm512_srli_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(128)), 8));
}

// The masked loads read only bytes of the run's pixels, so no load leaves
// the raw row.
template <uint64_t kChannels, bool kPrevious, bool kMask>
struct NearestAvx512 {
  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out,
                  const FrameAhead& ahead) {
    const NearestRun* runs = plan.nearest_runs.data();
    const uint64_t run_count = plan.nearest_runs.size();
    const uint8_t* picks = plan.nearest_picks.data();
    nearest_rows<kChannels, kMask>(plan, f, p, out, ahead, [&](uint64_t, uint64_t row, uint64_t,
                                                        uint64_t, uint8_t* dst) {
      const uint8_t* fr = f + row;
      const uint8_t* pr = kPrevious ? p + row : nullptr;
      for (uint64_t k = 0; k < run_count; ++k) {
        const NearestRun run = runs[k];
        __m512i lo = _mm512_maskz_loadu_epi8(run.load_masks[0], fr + run.source);
        __m512i hi = _mm512_maskz_loadu_epi8(run.load_masks[1], fr + run.source + 64);
        if constexpr (kPrevious) {
          lo = _mm512_max_epu8(lo, _mm512_maskz_loadu_epi8(run.load_masks[0], pr + run.source));
          hi = _mm512_max_epu8(hi,
                               _mm512_maskz_loadu_epi8(run.load_masks[1], pr + run.source + 64));
        }
        const __m512i v = _mm512_permutex2var_epi8(lo, _mm512_loadu_si512(picks + 64 * k), hi);
        if constexpr (kChannels == 1) {
          _mm512_mask_storeu_epi8(dst + run.first, run.store_mask,
                                  _mm512_zextsi128_si512(gray_of_sixteen(v)));
        } else {
          _mm512_mask_storeu_epi8(dst + 3 * run.first, run.store_mask, v);
        }
      }
    });
  }
};

}  // namespace

const NearestKernels kNearestAvx512 = make_nearest_kernels<NearestAvx512>();

}  // namespace etg::kernels
