// Test helpers for the interchangeable area frame kernels.
#pragma once

#include "preprocess/rgb_kernels.h"

namespace etg::testing_support {

inline const char* kernel_name(detail::AreaKernel kernel) {
  switch (kernel) {
    case detail::AreaKernel::taps_scalar:
      return "taps_scalar";
    case detail::AreaKernel::taps_sse41:
      return "taps_sse41";
    case detail::AreaKernel::separable_portable:
      return "separable_portable";
    case detail::AreaKernel::separable_avx2:
      return "separable_avx2";
    case detail::AreaKernel::separable_avx512:
      return "separable_avx512";
    default:
      return "automatic";
  }
}

// Forces one area kernel for the lifetime of the object.
class ScopedAreaKernel {
 public:
  explicit ScopedAreaKernel(detail::AreaKernel kernel)
      : saved_(detail::force_area_kernel(kernel)) {}
  ~ScopedAreaKernel() { detail::force_area_kernel(saved_); }
  ScopedAreaKernel(const ScopedAreaKernel&) = delete;
  ScopedAreaKernel& operator=(const ScopedAreaKernel&) = delete;

 private:
  detail::AreaKernel saved_;
};

}  // namespace etg::testing_support
