// The separable area kernels in plain C++, for any processor.
#include "preprocess/area_separable_impl.h"

namespace etg::separable {

const Kernels kPortable = make_kernels<ScalarOps>();

}  // namespace etg::separable
