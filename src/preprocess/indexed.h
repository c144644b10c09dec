// Palette-indexed area sampling for the 240x320 to 84x84 gray geometry.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "preprocess/plan.h"

namespace etg {

inline constexpr size_t kIndexedFrameBytes = 240 * 320;
inline constexpr size_t kPaletteBytes = 768;
inline constexpr size_t kIndexedOutputBytes = 84 * 84;

// Colour i as R | G << 21 | B << 42: one multiply-add sums all three channels.
struct PackedPalette {
  std::array<uint64_t, 256> words{};
};

// palette must hold at least 768 bytes (internal fault otherwise).
void build_packed_palette(std::span<const uint8_t> palette, PackedPalette& packed);

// Output pixel (row, col) as R | G << 8 | B << 16, from the integer weights;
// exact rounding ties go to the double reference.
uint32_t sample_indexed_area(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                             std::span<const uint8_t> palette, const PackedPalette& packed,
                             uint64_t row, uint64_t col);

uint32_t sample_indexed_area_reference(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                                       std::span<const uint8_t> palette, uint64_t row,
                                       uint64_t col);

// Whole gray frame, no cache, no allocation.
void preprocess_indexed_frame(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                              std::span<const uint8_t> palette, std::span<uint8_t> output);

// Gray pixels of output rows [row_begin, row_end) and columns [col_begin,
// col_end) into `output` (out_width bytes per row, written only inside the
// rectangle), each the gray of sample_indexed_area with `packed`.
void sample_indexed_rect(const PreprocessPlan& plan, std::span<const uint8_t> frame,
                         std::span<const uint8_t> palette, const PackedPalette& packed,
                         uint64_t row_begin, uint64_t row_end, uint64_t col_begin,
                         uint64_t col_end, std::span<uint8_t> output);

}  // namespace etg
