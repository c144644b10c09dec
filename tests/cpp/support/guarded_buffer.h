// An output buffer with guard bytes on both sides, so a kernel that writes
// outside the span it was given is caught by comparing the guards afterwards.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace etg::test {

class GuardedBuffer {
 public:
  static constexpr size_t kGuardSize = 64;
  static constexpr uint8_t kGuardByte = 0xA5;

  explicit GuardedBuffer(size_t size, uint8_t fill = 0x5A)
      : bytes_(size + 2 * kGuardSize, kGuardByte), size_(size) {
    for (size_t i = 0; i < size; ++i) bytes_[kGuardSize + i] = fill;
  }

  std::span<uint8_t> span() { return {bytes_.data() + kGuardSize, size_}; }
  std::vector<uint8_t> contents() const {
    return {bytes_.begin() + kGuardSize, bytes_.begin() + kGuardSize + size_};
  }

  bool guards_intact() const {
    for (size_t i = 0; i < kGuardSize; ++i) {
      if (bytes_[i] != kGuardByte || bytes_[kGuardSize + size_ + i] != kGuardByte) return false;
    }
    return true;
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_;
};

}  // namespace etg::test
