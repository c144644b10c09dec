// Dispatch of the RGB frame kernels (one per family and instruction set,
// chosen once per frame), the buffer checks that let them run unchecked, and
// the single-pixel forms.
#include "preprocess/rgb_kernels.h"

#include <atomic>
#include <limits>

#include "common/fault.h"
#include "preprocess/area_reference.h"
#include "preprocess/area_separable.h"
#include "preprocess/frame_access.h"
#include "preprocess/frame_kernels.h"
#include "preprocess/pixel_rules.h"

namespace etg {

namespace {

// The function-local static asks the processor once, on the first call, and C++ makes that
// initialization thread-safe; later calls only read the stored bool.
bool has_sse41() {
  static const bool supported = __builtin_cpu_supports("sse4.1");
  return supported;
}

bool has_avx2() {
  static const bool supported = __builtin_cpu_supports("avx2");
  return supported;
}

bool has_avx512() {
  // Two queries are enough: AVX-512 BW and VBMI both build on the foundation set.
  static const bool supported =
      __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  return supported;
}

// Process-wide overrides, set by the force functions below and read while a kernel is being
// chosen. Relaxed order is enough because no other data is published through them.
std::atomic<bool> forced_portable{false};
std::atomic<bool> forced_avx2{false};
std::atomic<detail::AreaKernel> forced_area_kernel{detail::AreaKernel::automatic};

bool use_avx2_loops() { return has_avx2() && !forced_portable.load(std::memory_order_relaxed); }

// The plan must carry column groups, since the AVX-512 kernel walks those and nothing else to
// cover a row. Either override turns this path off: forced_portable goes on to the portable loops,
// forced_avx2 to the AVX2 loops where the processor has them.
bool use_avx512_bilinear(const PreprocessPlan& plan) {
  return has_avx512() && !plan.bilinear_groups.empty() &&
         !forced_portable.load(std::memory_order_relaxed) &&
         !forced_avx2.load(std::memory_order_relaxed);
}

bool use_avx512_nearest(const PreprocessPlan& plan) {
  return has_avx512() && !plan.nearest_runs.empty() &&
         !forced_portable.load(std::memory_order_relaxed) &&
         !forced_avx2.load(std::memory_order_relaxed);
}

// The bound keeps 255 times the divisor inside 32 bits: the limit is 4294967295 / 255 = 16843009,
// and 255 * 16843009 is exactly 4294967295. A larger divisor goes to another kernel.
bool use_sse41_area(const PreprocessPlan& plan) {
  return has_sse41() && plan.area_divisor <= std::numeric_limits<uint32_t>::max() / 255;
}

// The fastest kernel whose preconditions hold; all give identical bytes.
detail::AreaKernel choose_area_kernel(const PreprocessPlan& plan) {
  using detail::AreaKernel;
  // A forced kernel is honoured only if its own precondition holds; otherwise the choice falls
  // through to the automatic order. Forcing separable_avx2 on a processor without AVX2 therefore
  // still yields a runnable kernel. The portable and AVX2 loop overrides have no effect on this
  // choice.
  const AreaKernel forced = forced_area_kernel.load(std::memory_order_relaxed);
  const bool separable = plan.separable.usable;
  const bool avx2 = separable && has_avx2();
  const bool avx512 = separable && has_avx512();
  const bool sse41 = use_sse41_area(plan);
  if (forced == AreaKernel::separable_avx512 && avx512) return forced;
  if (forced == AreaKernel::separable_avx2 && avx2) return forced;
  if (forced == AreaKernel::separable_portable && separable) return forced;
  if (forced == AreaKernel::taps_sse41 && sse41) return forced;
  // The scalar tap kernel needs neither an instruction set nor separable tables, so forcing it has
  // no further condition.
  if (forced == AreaKernel::taps_scalar) return forced;
  // Without AVX2 the SIMD tap kernel beats the portable separable one.
  if (avx512) return AreaKernel::separable_avx512;
  if (avx2) return AreaKernel::separable_avx2;
  if (sse41) return AreaKernel::taps_sse41;
  return separable ? AreaKernel::separable_portable : AreaKernel::taps_scalar;
}

// The separable tables' entries were proven in range when the plan was
// built; their sizes are checked here.
void check_separable_tables(const PreprocessPlan& plan) {
  const AreaSeparable& t = plan.separable;
  // A begin table holds one entry more than there are rows, so that row r can end where row r + 1
  // begins; 3 rows need 4 entries. The last entry must not pass the end of the taps.
  ETG_ENSURE(t.row_begin.size() == plan.out_height + 1 && t.row_begin.back() <= t.row_taps.size());
  ETG_ENSURE(t.column_offset.size() == plan.out_width * t.column_taps &&
             t.column_weight.size() == t.column_offset.size() && t.column_taps != 0);
  // A group covers two taps, so 3 column taps need at least 2 groups, and at most 3 groups are
  // allowed. The output width is rounded up to even: 5 columns with 2 groups take 8 * 2 * 6 = 96
  // entries.
  ETG_ENSURE(!t.paired_columns ||
             (t.column_groups <= 3 && 2 * t.column_groups >= t.column_taps &&
              t.column_pairs.size() ==
                  8 * t.column_groups * (plan.out_width + plan.out_width % 2)));
  // Optional, and only valid on top of the paired columns. The picks cover whole sets of four
  // columns: a width of 10 with 2 groups takes 32 * 2 * 2 = 128 entries, and the last two columns
  // have none.
  ETG_ENSURE(t.column_quad_picks.empty() ||
             (t.paired_columns &&
              t.column_quad_picks.size() == 32 * t.column_groups * (plan.out_width / 4)));
  ETG_ENSURE(t.tie_row_first.size() == plan.out_height &&
             t.tie_row_begin.size() == plan.out_height + 1 &&
             t.tie_row_begin.back() <= t.tie_row_weight.size());
  ETG_ENSURE(t.tie_col_first.size() == plan.out_width &&
             t.tie_col_begin.size() == plan.out_width + 1 &&
             t.tie_col_begin.back() <= t.tie_col_weight.size());
  ETG_ENSURE(plan.source_width <= kSeparableMaxSourceWidth &&
             plan.out_width <= kSeparableMaxOutWidth && t.divisor != 0);
}

// Falls from AVX-512 to AVX2 to portable. The three bools index the table as 0 or 1, so the
// variant is settled once for the frame. A channel count other than 3 selects the one-channel
// entry, which is why run_frame rejects counts other than 1 and 3 first.
kernels::NearestKernel choose_nearest_kernel(const PreprocessPlan& plan, bool previous) {
  const bool rgb = plan.out_channels == 3;
  const bool mask = plan.mask_crop;
  if (use_avx512_nearest(plan)) return kernels::kNearestAvx512.run[rgb][previous][mask];
  return (use_avx2_loops() ? kernels::kNearestAvx2 : kernels::kNearestPortable)
      .run[rgb][previous][mask];
}

// Every algorithm but nearest.
kernels::FrameKernel choose_frame_kernel(const PreprocessPlan& plan, bool previous) {
  const bool rgb = plan.out_channels == 3;
  const bool mask = plan.mask_crop;
  switch (plan.algorithm) {
    case kBilinear:
      // Only the wide kernels load the second 64 bytes of a column window; the narrow ones permute
      // within the first 64. A plan with wide groups must therefore get the wide set, or its picks
      // would land on the wrong bytes.
      if (use_avx512_bilinear(plan)) {
        return (plan.bilinear_wide_groups ? kernels::kBilinearAvx512Wide : kernels::kBilinearAvx512)
            .run[rgb][previous][mask];
      }
      return (use_avx2_loops() ? kernels::kBilinearAvx2 : kernels::kBilinearPortable)
          .run[rgb][previous][mask];
    case kArea:
      switch (choose_area_kernel(plan)) {
        case detail::AreaKernel::separable_avx512:
        case detail::AreaKernel::separable_avx2:
        case detail::AreaKernel::separable_portable:
          // kernels_for repeats the choice and checks the separable tables before it hands out the
          // set.
          return separable::kernels_for(plan)->rgb[rgb][previous][mask];
        case detail::AreaKernel::taps_sse41:
          return kernels::kAreaTapsSse41.run[rgb][previous][mask];
        // This is taps_scalar: choose_area_kernel resolves automatic to a concrete kernel and does
        // not return it.
        default:
          return kernels::kAreaTapsScalar.run[rgb][previous][mask];
      }
    // Nearest would land here too; run_frame sends it to choose_nearest_kernel beforehand, because
    // those kernels take an extra argument.
    default:
      ETG_FAULT("unknown algorithm code in plan");
  }
}

// Proves, once per frame, that every read the kernels make lies inside the
// buffers: the plan's tables only address source pixels, and a consistent
// source size maps those into the raw frame.
void check_frame_buffers(const PreprocessPlan& plan, ConstBytes frame,
                         std::optional<ConstBytes> previous, MutBytes output) {
  // Three bytes per pixel: a 210 by 160 raw frame needs 100800 bytes. Larger buffers pass.
  const uint64_t raw_bytes = plan.raw_height * plan.raw_width * 3;
  ETG_ENSURE(frame.size() >= raw_bytes);
  ETG_ENSURE(!previous || previous->size() >= raw_bytes);
  ETG_ENSURE(output.size() >= plan.out_height * plan.out_width * plan.out_channels);
  // With masking, the source keeps the raw size and cropped pixels read as the fill. Without it,
  // the source is what the crop leaves: 210 raw rows with 20 cut at the top and 10 at the bottom
  // must give a source height of 180.
  if (plan.mask_crop) {
    ETG_ENSURE(plan.source_height == plan.raw_height && plan.source_width == plan.raw_width);
  } else {
    ETG_ENSURE(plan.source_height + plan.crop.top + plan.crop.bottom == plan.raw_height &&
               plan.source_width + plan.crop.left + plan.crop.right == plan.raw_width);
  }
  switch (plan.algorithm) {
    case kNearest:
      ETG_ENSURE(plan.nearest_rows.size() == plan.out_height &&
                 plan.nearest_cols.size() == plan.out_width);
      // The offsets come from those rows and columns when the plan is built.
      ETG_ENSURE(plan.nearest_row_offset.size() == plan.out_height &&
                 plan.nearest_col_offset.size() == plan.out_width &&
                 plan.nearest_col_begin <= plan.nearest_col_end &&
                 plan.nearest_col_end <= plan.out_width);
      // The runs' masks and picks were built inside the plan's rows.
      ETG_ENSURE(plan.nearest_picks.size() == 64 * plan.nearest_runs.size());
      break;
    case kBilinear:
      ETG_ENSURE(plan.bilinear_rows.size() == plan.out_height &&
                 plan.bilinear_cols.size() == plan.out_width);
      // Two offsets per output row and column, the low tap at 2 * i and the high tap at 2 * i + 1.
      ETG_ENSURE(plan.bilinear_row_offset.size() == 2 * plan.out_height &&
                 plan.bilinear_col_offset.size() == 2 * plan.out_width &&
                 plan.bilinear_col_masked.size() == plan.out_width);
      // The groups were built inside the raw rows, in column order.
      ETG_ENSURE(plan.bilinear_groups.empty() ||
                 plan.bilinear_groups.back().first_col + plan.bilinear_groups.back().lanes ==
                     plan.out_width);
      break;
    case kArea:
      ETG_ENSURE(plan.area_ranges.size() == plan.out_height * plan.out_width);
      ETG_ENSURE(plan.area_divisor != 0);
      break;
    default:
      ETG_FAULT("unknown algorithm code in plan");
  }
}

// Checked source read for the single-pixel entry points.
void read_source_checked(const PreprocessPlan& plan, ConstBytes frame,
                         std::optional<ConstBytes> previous, uint64_t y, uint64_t x,
                         uint32_t* rgb) {
  const uint64_t pixel = raw_pixel_index(plan, y, x);
  // A masked pixel has no place in the raw frame, so the fill is returned before either buffer is
  // touched.
  if (pixel == kNoPixel) {
    rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
    return;
  }
  // Dividing the size avoids multiplying the index, which could overflow, and admits only whole
  // pixels: 100800 bytes allow indices 0 to 33599.
  ETG_ENSURE(pixel < frame.size() / 3);
  if (previous) {
    ETG_ENSURE(pixel < previous->size() / 3);
    kernels::read_pixel<true>(frame.data(), previous->data(), pixel, rgb);
  } else {
    kernels::read_pixel<false>(frame.data(), nullptr, pixel, rgb);
  }
}


// Blends four packed colours channel by channel: o and r along the low row, t and u along the high
// row, then the two rows by wy. With channel values 10, 20, 30 and 40, wx = 0.25 and wy = 0.5, the
// rows give 12.5 and 32.5, the blend is 22.5 and the byte 23.
uint32_t bilinear_mix(uint32_t o, uint32_t r, uint32_t t, uint32_t u, double wx, double wy) {
  const double one_minus_wx = 1.0 - wx;
  const double one_minus_wy = 1.0 - wy;
  uint32_t result = 0;
  for (unsigned shift = 0; shift < 24; shift += 8) {
    const double vo = static_cast<double>((o >> shift) & 0xFF);
    const double vr = static_cast<double>((r >> shift) & 0xFF);
    const double vt = static_cast<double>((t >> shift) & 0xFF);
    const double vu = static_cast<double>((u >> shift) & 0xFF);
    // The order of these double operations must match the frame kernels. Regrouping them can
    // change the last bit and so tip a value across a half.
    const double v =
        (vo * one_minus_wx + vr * wx) * one_minus_wy + (vt * one_minus_wx + vu * wx) * wy;
    result |= static_cast<uint32_t>(round_to_byte(v)) << shift;
  }
  return result;
}

}  // namespace

namespace separable {

// Returns null when the choice is a tap kernel, so a caller must be ready for that. Otherwise the
// tables are checked first, and the result points to a shared constant set that the caller does
// not own.
const Kernels* kernels_for(const PreprocessPlan& plan) {
  switch (choose_area_kernel(plan)) {
    case detail::AreaKernel::separable_avx512:
      check_separable_tables(plan);
      return &kAvx512;
    case detail::AreaKernel::separable_avx2:
      check_separable_tables(plan);
      return &kAvx2;
    case detail::AreaKernel::separable_portable:
      check_separable_tables(plan);
      return &kPortable;
    default:
      return nullptr;
  }
}

}  // namespace separable

namespace detail {

// Like the two functions below, this returns the former setting so that a caller can put it back
// afterwards.
AreaKernel force_area_kernel(AreaKernel kernel) {
  return forced_area_kernel.exchange(kernel, std::memory_order_relaxed);
}

bool force_portable_loops(bool portable) {
  return forced_portable.exchange(portable, std::memory_order_relaxed);
}

// This only rules out AVX-512 for nearest and bilinear. It does not switch AVX2 on: without
// processor support, or with the portable override set, the portable loops still run.
bool force_avx2_loops(bool avx2) { return forced_avx2.exchange(avx2, std::memory_order_relaxed); }

}  // namespace detail

// Adding 0.5 and truncating would fail just below a half: 0.49999999999999994 + 0.5 is 1.0 in
// double arithmetic, giving 1 instead of 0.
uint8_t round_to_byte(double value) {
  // Halves away from zero, then clamped. Below 0.5 (and NaN, from an empty
  // reference window) every value clamps to 0, from 254.5 up to 255; between,
  // value - trunc(value) is exact, so comparing it with 0.5 rounds exactly.
  if (!(value >= 0.5)) return 0;
  // Returning here also keeps infinity and large values away from the integer cast below, where
  // they would be undefined behaviour.
  if (value >= 254.5) return 255;
  const auto whole = static_cast<uint32_t>(value);
  return static_cast<uint8_t>(whole + (value - static_cast<double>(whole) >= 0.5 ? 1 : 0));
}

// Here y and x are source coordinates, not output ones; a masked position gives the fill in all
// three channels.
uint32_t sample_rgb_pixel(const PreprocessPlan& plan, ConstBytes frame,
                          std::optional<ConstBytes> previous, uint64_t y, uint64_t x) {
  uint32_t rgb[3];
  read_source_checked(plan, frame, previous, y, x, rgb);
  return pack_rgb(rgb[0], rgb[1], rgb[2]);
}

uint32_t sample_bilinear(const PreprocessPlan& plan, ConstBytes frame,
                         std::optional<ConstBytes> previous, uint64_t row, uint64_t col) {
  // Row and col count output pixels; the taps looked up with them hold the source coordinates and
  // the fractions.
  ETG_ENSURE(row < plan.bilinear_rows.size() && col < plan.bilinear_cols.size());
  const BilinearTap& ty = plan.bilinear_rows[row];
  const BilinearTap& tx = plan.bilinear_cols[col];
  const uint32_t o = sample_rgb_pixel(plan, frame, previous, ty.lo, tx.lo);
  const uint32_t r = sample_rgb_pixel(plan, frame, previous, ty.lo, tx.hi);
  const uint32_t t = sample_rgb_pixel(plan, frame, previous, ty.hi, tx.lo);
  const uint32_t u = sample_rgb_pixel(plan, frame, previous, ty.hi, tx.hi);
  return bilinear_mix(o, r, t, u, tx.frac, ty.frac);
}

uint32_t sample_area_exact(const PreprocessPlan& plan, ConstBytes frame,
                           std::optional<ConstBytes> previous, uint64_t row, uint64_t col) {
  ETG_ENSURE(row < plan.out_height && col < plan.out_width);
  const uint64_t index = row * plan.out_width + col;
  ETG_ENSURE(index < plan.area_ranges.size());
  // A half-open range of indices into area_taps. If it is empty, the loop does not run and the
  // sums stay zero.
  const TapRange range = plan.area_ranges[index];
  ETG_ENSURE(range.tap_begin <= range.tap_end && range.tap_end <= plan.area_taps.size());
  const ExactDivider div(plan.area_divisor);
  uint64_t sums[3] = {0, 0, 0};
  for (uint32_t t = range.tap_begin; t < range.tap_end; ++t) {
    const AreaTap tap = plan.area_taps[t];
    uint32_t rgb[3];
    // A masked tap still adds the fill times its weight, so the weights keep their full share of
    // the divisor. Values 100 and 200 with weights 3 and 1 sum to 500, which over a divisor of 4
    // is 125.
    if (tap.source_index == kMaskedTap) {
      rgb[0] = rgb[1] = rgb[2] = plan.crop_fill;
    } else {
      ETG_ENSURE(tap.source_index < frame.size() / 3);
      if (previous) {
        ETG_ENSURE(tap.source_index < previous->size() / 3);
        kernels::read_pixel<true>(frame.data(), previous->data(), tap.source_index, rgb);
      } else {
        kernels::read_pixel<false>(frame.data(), nullptr, tap.source_index, rgb);
      }
    }
    for (int c = 0; c < 3; ++c) sums[c] += uint64_t{rgb[c]} * tap.weight;
  }
  uint32_t rgb[3];
  // When round_area_sums returns false, the integer sums do not settle the pixel, and the slower
  // reference computes it from the source again.
  if (!kernels::round_area_sums(div, sums, rgb)) {
    return sample_area_reference(plan, frame, previous, row, col);
  }
  return pack_rgb(rgb[0], rgb[1], rgb[2]);
}

uint32_t sample_area_reference(const PreprocessPlan& plan, ConstBytes frame,
                               std::optional<ConstBytes> previous, uint64_t row, uint64_t col) {
  // The reference asks for source pixels through this callback, so its reads get the same bounds
  // checks and fill as the other single-pixel forms.
  return area_reference(plan, row, col, [&](uint64_t y, uint64_t x, uint32_t* rgb) {
    read_source_checked(plan, frame, previous, y, x, rgb);
  });
}

namespace {

void run_frame(const PreprocessPlan& plan, ConstBytes frame, std::optional<ConstBytes> previous,
               MutBytes output, const kernels::FrameAhead& ahead) {
  // An empty output needs no work and is accepted before any buffer is checked. Past this point
  // the checks must precede the kernel call, because the kernels read without checking.
  if (plan.out_height == 0 || plan.out_width == 0) return;
  check_frame_buffers(plan, frame, previous, output);
  if (plan.out_channels != 1 && plan.out_channels != 3) {
    ETG_FAULT("output channel count is neither 1 nor 3");
  }
  const uint8_t* previous_data = previous ? previous->data() : nullptr;
  // The previous flag picks the variant and the matching pointer is null when there is no such
  // frame, so the two must come from the same optional. Only nearest receives the look-ahead.
  if (plan.algorithm == kNearest) {
    choose_nearest_kernel(plan, previous.has_value())(plan, frame.data(), previous_data,
                                                      output.data(), ahead);
    return;
  }
  choose_frame_kernel(plan, previous.has_value())(plan, frame.data(), previous_data,
                                                  output.data());
}

}  // namespace

void preprocess_rgb_frame(const PreprocessPlan& plan, ConstBytes frame,
                          std::optional<ConstBytes> previous, MutBytes output) {
  run_frame(plan, frame, previous, output, kernels::FrameAhead{});
}

// Handles frames begin to end - 1 of buffers that hold frames back to back. Indices count from the
// start of the buffers: with 100800 bytes per frame, frame 2 starts at byte 201600.
void preprocess_rgb_frames(const PreprocessPlan& plan, ConstBytes current,
                           std::optional<ConstBytes> previous, MutBytes output,
                           uint64_t frame_bytes, uint64_t output_bytes, uint64_t begin,
                           uint64_t end) {
  // Tested before the checks, so an empty range passes even when the sizes are zero.
  if (begin == end) return;
  ETG_ENSURE(begin < end && frame_bytes != 0 && output_bytes != 0);
  // Dividing the buffer sizes, rather than multiplying end by the frame size, cannot overflow. It
  // also covers the pointer arithmetic in the loop, as i + 1 stays below end there.
  ETG_ENSURE(end <= current.size() / frame_bytes && end <= output.size() / output_bytes);
  ETG_ENSURE(!previous || end <= previous->size() / frame_bytes);
  for (uint64_t i = begin; i < end; ++i) {
    std::optional<ConstBytes> previous_frame;
    if (previous) previous_frame = previous->subspan(i * frame_bytes, frame_bytes);
    kernels::FrameAhead ahead;
    // True from the second frame on, since the preceding iteration named this frame as its next
    // one.
    ahead.fetched = i > begin;
    // The last frame of the range keeps the default look-ahead, so no pointer is formed to a frame
    // at or beyond end.
    if (i + 1 < end) {
      ahead.next_frame = current.data() + (i + 1) * frame_bytes;
      ahead.next_previous = previous ? previous->data() + (i + 1) * frame_bytes : nullptr;
    }
    // The slices are exactly one frame long, so the checks in run_frame apply to this frame alone:
    // a frame_bytes smaller than the raw frame fails there instead of reading into the neighbour.
    run_frame(plan, current.subspan(i * frame_bytes, frame_bytes), previous_frame,
              output.subspan(i * output_bytes, output_bytes), ahead);
  }
}

}  // namespace etg
