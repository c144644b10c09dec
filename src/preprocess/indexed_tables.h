// Internal entry of the palette-indexed table builder, for tests that need to
// show that the deduplication map's seed does not reach the plan.
#pragma once

#include <cstdint>

#include "preprocess/plan.h"

namespace etg::detail {

// build_indexed_tables with the pattern map hashed from `seed`.
uint64_t build_indexed_tables_with_seed(PreprocessPlan& plan, uint64_t seed);

}  // namespace etg::detail
