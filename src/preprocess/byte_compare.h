// Equality of short byte runs (the rows of a tile's source rectangle, a few
// dozen bytes each) without a library call per row, the first and last
// differing byte of a run, and a digest of a rectangle's rows that tells
// most unequal rectangles apart without reading the other one. Callers have
// checked every range.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace etg {

inline uint64_t load_word(const uint8_t* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// Nonzero exactly when the n bytes differ somewhere. Runs of 8 bytes or more
// are read as words, the last one overlapping its predecessor.
inline uint64_t bytes_difference(const uint8_t* a, const uint8_t* b, size_t n) {
  if (n < 8) {
    uint64_t d = 0;
    for (size_t i = 0; i < n; ++i) d |= uint64_t{a[i]} ^ b[i];
    return d;
  }
  uint64_t d = load_word(a + n - 8) ^ load_word(b + n - 8);
  for (size_t i = 0; i + 8 < n; i += 8) d |= load_word(a + i) ^ load_word(b + i);
  return d;
}

inline bool bytes_equal(const uint8_t* a, const uint8_t* b, size_t n) {
  // Long runs (whole frames) go to the library's vector loop.
  if (n > 256) return std::memcmp(a, b, n) == 0;
  return bytes_difference(a, b, n) == 0;
}

// Sets first and last to the positions of the first and the last differing
// byte of the n bytes and returns true; false when they are equal.
inline bool difference_span(const uint8_t* a, const uint8_t* b, size_t n, size_t& first,
                            size_t& last) {
  size_t i = 0;
  while (i + 8 <= n && load_word(a + i) == load_word(b + i)) i += 8;
  while (i < n && a[i] == b[i]) ++i;
  if (i == n) return false;
  first = i;
  size_t j = n;
  while (j >= first + 8) {
    const uint64_t d = load_word(a + j - 8) ^ load_word(b + j - 8);
    if (d != 0) {
      const unsigned high = std::endian::native == std::endian::little ? std::countl_zero(d)
                                                                       : std::countr_zero(d);
      last = j - 1 - high / 8;
      return true;
    }
    j -= 8;
  }
  while (a[j - 1] == b[j - 1]) --j;
  last = j - 1;
  return true;
}

// A function of the bytes of `rows` rows of `width` bytes, `stride` bytes
// apart: equal rectangles give equal digests. Unequal ones almost always give
// different digests, so a digest screens a byte comparison, never replaces it.
inline uint64_t rows_digest(const uint8_t* first_row, size_t stride, size_t width, size_t rows) {
  uint64_t a = 0x2545f4914f6cdd1d;
  uint64_t b = width;
  for (size_t k = 0; k < rows; ++k) {
    const uint8_t* row = first_row + k * stride;
    if (width < 8) {
      for (size_t i = 0; i < width; ++i) {
        a += row[i];
        b += a;
      }
      continue;
    }
    for (size_t i = 0; i + 8 < width; i += 8) {
      a += load_word(row + i);
      b += a;
    }
    a += load_word(row + width - 8);
    b += a;
  }
  return (a ^ std::rotl(b, 29)) * 0x9e3779b97f4a7c15;
}

}  // namespace etg
