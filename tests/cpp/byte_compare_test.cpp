#include "preprocess/byte_compare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace etg {
namespace {

using Bytes = std::vector<uint8_t>;

// The positions where a word loop with an overlapping last word can go
// wrong: the ends, both sides of every word boundary near them, the middle.
std::vector<size_t> position_classes(size_t n) {
  std::set<size_t> positions;
  for (size_t p : {size_t{0}, size_t{1}, size_t{7}, size_t{8}, size_t{9}, n / 2}) {
    if (p < n) positions.insert(p);
  }
  for (size_t back : {1, 2, 8, 9, 16}) {
    if (back <= n) positions.insert(n - back);
  }
  return {positions.begin(), positions.end()};
}

class ByteCompareTest : public ::testing::TestWithParam<size_t> {
 protected:
  ByteCompareTest() : rng_(GetParam() * 131 + 7) {
    // Guard bytes on both sides: a read outside the run would see them differ.
    a_.resize(GetParam() + 32);
    for (uint8_t& v : a_) v = static_cast<uint8_t>(rng_());
    reset_b();
  }
  // b equal to a inside the run, different in the guard bytes around it.
  void reset_b() {
    b_ = a_;
    for (size_t i = 0; i < 16; ++i) {
      b_[i] = static_cast<uint8_t>(~a_[i]);
      b_[b_.size() - 1 - i] = static_cast<uint8_t>(~a_[a_.size() - 1 - i]);
    }
  }
  const uint8_t* a() const { return a_.data() + 16; }
  const uint8_t* b() const { return b_.data() + 16; }
  void flip(size_t p) { b_[16 + p] ^= static_cast<uint8_t>(1 + rng_() % 255); }

  std::mt19937_64 rng_;
  Bytes a_, b_;
};

TEST_P(ByteCompareTest, EqualRunsCompareEqual) {
  const size_t n = GetParam();
  EXPECT_TRUE(bytes_equal(a(), b(), n));
  EXPECT_EQ(bytes_difference(a(), b(), n), 0u);
  size_t first = 99, last = 99;
  EXPECT_FALSE(difference_span(a(), b(), n, first, last));
  EXPECT_EQ(rows_digest(a(), n, n, 1), rows_digest(b(), n, n, 1));
}

TEST_P(ByteCompareTest, OneDifferingByteIsFoundAtEveryPositionClass) {
  const size_t n = GetParam();
  for (size_t p : position_classes(n)) {
    SCOPED_TRACE("position " + std::to_string(p));
    reset_b();
    flip(p);
    EXPECT_FALSE(bytes_equal(a(), b(), n));
    EXPECT_NE(bytes_difference(a(), b(), n), 0u);
    size_t first = 0, last = 0;
    ASSERT_TRUE(difference_span(a(), b(), n, first, last));
    EXPECT_EQ(first, p);
    EXPECT_EQ(last, p);
  }
}

TEST_P(ByteCompareTest, TwoDifferingBytesGiveTheSpanBetweenThem) {
  const size_t n = GetParam();
  const std::vector<size_t> positions = position_classes(n);
  for (size_t i = 0; i < positions.size(); ++i) {
    for (size_t j = i + 1; j < positions.size(); ++j) {
      SCOPED_TRACE("positions " + std::to_string(positions[i]) + ", " +
                   std::to_string(positions[j]));
      reset_b();
      flip(positions[i]);
      flip(positions[j]);
      size_t first = 0, last = 0;
      ASSERT_TRUE(difference_span(a(), b(), n, first, last));
      EXPECT_EQ(first, positions[i]);
      EXPECT_EQ(last, positions[j]);
      EXPECT_FALSE(bytes_equal(a(), b(), n));
    }
  }
}

// The digest of a rectangle is the same whether its rows lie packed or
// inside a wider frame: an entry's packed copy and the frame agree.
TEST_P(ByteCompareTest, DigestDependsOnlyOnTheRowBytes) {
  const size_t width = GetParam();
  constexpr size_t kRows = 5;
  constexpr size_t kStride = 400;
  Bytes frame(kRows * kStride);
  for (uint8_t& v : frame) v = static_cast<uint8_t>(rng_());
  Bytes packed;
  for (size_t k = 0; k < kRows; ++k) {
    packed.insert(packed.end(), frame.begin() + k * kStride + 3,
                  frame.begin() + k * kStride + 3 + width);
  }
  EXPECT_EQ(rows_digest(frame.data() + 3, kStride, width, kRows),
            rows_digest(packed.data(), width, width, kRows));
}

std::string length_name(const ::testing::TestParamInfo<size_t>& param_info) {
  std::string name = "n";
  name += std::to_string(param_info.param);
  return name;
}

INSTANTIATE_TEST_SUITE_P(Lengths, ByteCompareTest,
                         ::testing::Values(0, 1, 2, 7, 8, 9, 15, 16, 17, 24, 31, 33, 46, 47, 48,
                                           63, 64, 65, 100, 255, 256, 257, 320),
                         length_name);

}  // namespace
}  // namespace etg
