// Array extents as the engine checks them: a shape handed in by the module
// layer, and the expected extents it is compared with.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>

#include "common/fault.h"

namespace etg {

// An array's extents, outermost first.
using Shape = std::span<const int64_t>;

// An expected shape of up to five extents.
class Extents {
 public:
  Extents(std::initializer_list<uint64_t> extents) : size_(extents.size()) {
    ETG_ENSURE(extents.size() <= values_.size());
    std::copy(extents.begin(), extents.end(), values_.begin());
  }
  const uint64_t* begin() const { return values_.data(); }
  const uint64_t* end() const { return values_.data() + size_; }
  size_t size() const { return size_; }

 private:
  std::array<uint64_t, 5> values_{};
  size_t size_;
};

inline bool shape_is(Shape shape, const Extents& expected) {
  if (shape.size() != expected.size()) return false;
  return std::equal(expected.begin(), expected.end(), shape.begin(),
                    [](uint64_t want, int64_t have) { return static_cast<uint64_t>(have) == want; });
}

}  // namespace etg
