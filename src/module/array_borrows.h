// ArrayBorrowRegistry: one per process, shared with every extension that uses
// the same capsule, which lives as an attribute of NumPy's multiarray module.
// It enforces the array rule: any number of readers of some memory, or one
// writer and nobody else.
#pragma once

#include "module/numpy_access.h"

#include <cstdint>

namespace etg {

inline constexpr const char* kBorrowRegistryAttribute = "_env_trelkin_gorse_array_borrows";
inline constexpr uint64_t kBorrowRegistryVersion = 1;

// The capsule's contents. Codes: 0 granted, -1 conflict, -2 not writeable.
extern "C" {
struct ArrayBorrowRegistry {
  uint64_t version;
  void* state;
  int32_t (*borrow_read)(void* state, PyArrayObject* array);
  int32_t (*borrow_write)(void* state, PyArrayObject* array);
  void (*release_read)(void* state, PyArrayObject* array);
  void (*release_write)(void* state, PyArrayObject* array);
};
}

enum class BorrowResult { granted, conflict, not_writeable };

// The process's registry, looked up (or created) at the first call. nullptr
// with the internal-fault exception set when it cannot be reached.
const ArrayBorrowRegistry* borrow_registry();

// Take and give back borrows; registry() must have succeeded. A code outside
// 0, -1, -2 from a foreign registry is an internal fault (thrown).
BorrowResult borrow_array(const ArrayBorrowRegistry& registry, PyArrayObject* array, bool write);
void release_array(const ArrayBorrowRegistry& registry, PyArrayObject* array, bool write);

}  // namespace etg
