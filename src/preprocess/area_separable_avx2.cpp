// The separable area kernels with AVX2 (this file is compiled with -mavx2;
// the dispatcher runs them only where the processor has it).
#include "preprocess/area_separable_avx2_ops.h"

namespace etg::separable {

const Kernels kAvx2 = make_kernels<Avx2Ops>();

}  // namespace etg::separable
