// Sizes of tables and buffers computed exactly: a product or sum beyond 64
// bits is a size no table can have, so it is an internal fault at once rather
// than a wrapped, small size that a table then outgrows.
#pragma once

#include <cstdint>

#include "common/fault.h"

namespace etg {

inline uint64_t checked_size_product(uint64_t a, uint64_t b) {
  uint64_t product = 0;
  if (__builtin_mul_overflow(a, b, &product)) ETG_FAULT("a size product exceeds 64 bits");
  return product;
}

inline uint64_t checked_size_sum(uint64_t a, uint64_t b) {
  uint64_t sum = 0;
  if (__builtin_add_overflow(a, b, &sum)) ETG_FAULT("a size sum exceeds 64 bits");
  return sum;
}

}  // namespace etg
