// The nearest and bilinear frame kernels in plain C++.
#include "preprocess/frame_access.h"
#include "preprocess/frame_kernels.h"

namespace etg::kernels {
namespace {

// Converts RGB frames to output pixels one at a time in plain C++, with channel count, max-pooling
// and masking fixed at compile time by template flags. Nearest lets nearest_rows walk the rows and
// fills columns [begin, end) of each from a callback, while Bilinear walks every output row and
// column itself. Both gather R, G and B as integers and hand them packed to store_pixel, which
// writes one or three bytes. The structs are local to this file, so the two tables at the end are
// how other code reaches them.
template <uint64_t kChannels, bool kPrevious, bool kMask>
struct Nearest {
  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out,
                  const FrameAhead& ahead) {
    const uint64_t* columns = plan.nearest_col_offset.data();
    nearest_rows<kChannels, kMask>(plan, f, p, out, ahead, [&](uint64_t, uint64_t row, uint64_t begin,
                                                  uint64_t end, uint8_t* dst) {
      const uint8_t* fr = f + row;
      const uint8_t* pr = kPrevious ? p + row : nullptr;
      for (uint64_t c = begin; c < end; ++c) {
        // The table holds byte offsets within the raw row, not pixel indices, so o + k needs no
        // factor of 3.
        const uint64_t o = columns[c];
        uint32_t v[3];
        for (int k = 0; k < 3; ++k) v[k] = kPrevious ? max_byte(fr[o + k], pr[o + k]) : fr[o + k];
        store_pixel<kChannels>(dst + c * kChannels, pack_rgb(v[0], v[1], v[2]));
      }
    });
  }
};

template <uint64_t kChannels, bool kPrevious, bool kMask>
struct Bilinear {
  static void run(const PreprocessPlan& plan, const uint8_t* f, const uint8_t* p, uint8_t* out) {
    const auto sample = [&](uint64_t y, uint64_t x, double* v) {
      uint32_t rgb[3];
      read_source<kPrevious, kMask>(plan, f, p, y, x, rgb);
      for (int c = 0; c < 3; ++c) v[c] = static_cast<double>(rgb[c]);
    };
    touch_bilinear_rows(plan, f, p);
    for (uint64_t r = 0; r < kPrefetchRows; ++r) prefetch_bilinear_rows(plan, f, p, r);
    for (uint64_t row = 0; row < plan.out_height; ++row) {
      // The loop above asked for the first kPrefetchRows rows, so each step adds just one; near
      // the end the index runs past out_height.
      prefetch_bilinear_rows(plan, f, p, row + kPrefetchRows);
      const BilinearTap& ty = plan.bilinear_rows[row];
      const double wy = ty.frac;
      const double one_minus_wy = 1.0 - wy;
      for (uint64_t col = 0; col < plan.out_width; ++col) {
        const BilinearTap& tx = plan.bilinear_cols[col];
        const double wx = tx.frac;
        const double one_minus_wx = 1.0 - wx;
        double o[3], r[3], t[3], u[3];
        sample(ty.lo, tx.lo, o);
        sample(ty.lo, tx.hi, r);
        sample(ty.hi, tx.lo, t);
        sample(ty.hi, tx.hi, u);
        uint32_t rgb[3];
        for (int c = 0; c < 3; ++c) {
          // Blends along x, then y: with wx 0.25 and wy 0.5, 100 and 200 give 125, 0 and 40 give
          // 10, and v is 67.5, stored as 68. Regrouping the products could shift a rounded half,
          // and the SIMD loops must give identical bytes.
          const double v = (o[c] * one_minus_wx + r[c] * wx) * one_minus_wy +
                           (t[c] * one_minus_wx + u[c] * wx) * wy;
          rgb[c] = round_to_byte(v);
        }
        store_pixel<kChannels>(out, pack_rgb(rgb[0], rgb[1], rgb[2]));
        out += kChannels;
      }
    }
  }
};

}  // namespace

const NearestKernels kNearestPortable = make_nearest_kernels<Nearest>();
const FrameKernels kBilinearPortable = make_frame_kernels<Bilinear>();

}  // namespace etg::kernels
