// A request for one cache line that the compiler keeps. GCC counts
// __builtin_prefetch as free of side effects, so a function that only asks
// for lines is found pure and every call of it is dropped; the empty asm
// statement is a side effect it must keep.
#pragma once

#include <cstdint>

namespace etg {

inline void prefetch_line(const uint8_t* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

}  // namespace etg
