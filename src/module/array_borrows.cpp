#include "module/array_borrows.h"

#include <algorithm>
#include <mutex>
#include <numeric>
#include <unordered_map>
#include <vector>

#include "common/fault.h"
#include "module/entry.h"

namespace etg {

namespace {

struct BorrowKey {
  uintptr_t start;
  uintptr_t end;
  uintptr_t data;
  int64_t stride_gcd;

  bool operator==(const BorrowKey&) const = default;
};

struct BorrowEntry {
  BorrowKey key;
  int64_t count;  // n > 0 readers, -1 one writer
};

// Guarded by mutex; every operation takes it.
struct RegistryState {
  std::mutex mutex;
  std::unordered_map<uintptr_t, std::vector<BorrowEntry>> borrows;  // by base address
};

// The last ndarray along the chain of bases.
uintptr_t base_address(PyArrayObject* array) {
  PyObject* current = reinterpret_cast<PyObject*>(array);
  for (;;) {
    PyObject* base = PyArray_BASE(reinterpret_cast<PyArrayObject*>(current));
    if (base == nullptr || !PyArray_Check(base)) break;
    current = base;
  }
  return reinterpret_cast<uintptr_t>(current);
}

BorrowKey borrow_key(PyArrayObject* array) {
  const auto data = reinterpret_cast<uintptr_t>(PyArray_DATA(array));
  const int rank = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  int64_t gcd = rank == 0 ? 1 : 0;
  for (int k = 0; k < rank; ++k) {
    gcd = std::gcd(gcd, static_cast<int64_t>(strides[k] < 0 ? -strides[k] : strides[k]));
  }
  for (int k = 0; k < rank; ++k) {
    if (dims[k] == 0) return BorrowKey{data, data, data, gcd};
  }
  // Address arithmetic wraps like the pointers themselves would.
  uintptr_t start = data;
  uintptr_t end = data + static_cast<uintptr_t>(array_item_size(array));
  for (int k = 0; k < rank; ++k) {
    const auto extent = static_cast<uintptr_t>(dims[k] - 1) * static_cast<uintptr_t>(strides[k]);
    if (strides[k] < 0) {
      start += extent;
    } else {
      end += extent;
    }
  }
  return BorrowKey{start, end, data, gcd};
}

bool conflicts(const BorrowKey& a, const BorrowKey& b) {
  if (!(a.start < b.end && b.start < a.end)) return false;
  const uintptr_t distance = a.data > b.data ? a.data - b.data : b.data - a.data;
  const auto step = static_cast<uintptr_t>(std::gcd(a.stride_gcd, b.stride_gcd));
  // Only 0 is a multiple of 0 (two arrays whose strides are all 0).
  return step == 0 ? distance == 0 : distance % step == 0;
}

BorrowEntry* find_entry(std::vector<BorrowEntry>& entries, const BorrowKey& key) {
  for (BorrowEntry& entry : entries) {
    if (entry.key == key) return &entry;
  }
  return nullptr;
}

extern "C" int32_t registry_borrow_read(void* opaque, PyArrayObject* array) {
  auto* state = static_cast<RegistryState*>(opaque);
  const uintptr_t base = base_address(array);
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state->mutex);
  std::vector<BorrowEntry>& entries = state->borrows[base];  // not left empty below
  if (BorrowEntry* same = find_entry(entries, key)) {
    if (same->count < 0) return -1;
    ++same->count;
    return 0;
  }
  for (const BorrowEntry& entry : entries) {
    if (entry.count < 0 && conflicts(entry.key, key)) return -1;
  }
  entries.push_back(BorrowEntry{key, 1});
  return 0;
}

extern "C" int32_t registry_borrow_write(void* opaque, PyArrayObject* array) {
  if (!PyArray_ISWRITEABLE(array)) return -2;
  auto* state = static_cast<RegistryState*>(opaque);
  const uintptr_t base = base_address(array);
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state->mutex);
  auto found = state->borrows.find(base);
  if (found != state->borrows.end()) {
    for (const BorrowEntry& entry : found->second) {
      if (entry.count != 0 && (entry.key == key || conflicts(entry.key, key))) return -1;
    }
  }
  state->borrows[base].push_back(BorrowEntry{key, -1});
  return 0;
}

// A key that is not there (the array was reshaped in place meanwhile) is left alone.
void release_entry(RegistryState& state, PyArrayObject* array, bool write) {
  const uintptr_t base = base_address(array);
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.borrows.find(base);
  if (found == state.borrows.end()) return;
  std::vector<BorrowEntry>& entries = found->second;
  BorrowEntry* entry = find_entry(entries, key);
  if (entry == nullptr) return;
  if (!write && entry->count > 1) {
    --entry->count;
  } else {
    *entry = entries.back();
    entries.pop_back();
  }
  if (entries.empty()) state.borrows.erase(found);
}

extern "C" void registry_release_read(void* opaque, PyArrayObject* array) {
  release_entry(*static_cast<RegistryState*>(opaque), array, false);
}

extern "C" void registry_release_write(void* opaque, PyArrayObject* array) {
  release_entry(*static_cast<RegistryState*>(opaque), array, true);
}

// Found or created registry; never released (other extensions may hold it).
const ArrayBorrowRegistry* registry = nullptr;

const ArrayBorrowRegistry* registry_fault(const char* what) {
  PyRef cause = take_raised_exception();
  raise_internal_fault(what);
  set_pending_cause(std::move(cause));
  return nullptr;
}

const ArrayBorrowRegistry* find_or_create_registry() {
  if (!ensure_numpy_api()) return nullptr;
  PyObject* module = numpy_multiarray_module();
  PyRef existing = PyRef::steal(PyObject_GetAttrString(module, kBorrowRegistryAttribute));
  if (existing) {
    auto* found = static_cast<const ArrayBorrowRegistry*>(
        PyCapsule_GetPointer(existing.get(), kBorrowRegistryAttribute));
    if (found == nullptr) return registry_fault("the array borrow registry is not a capsule");
    if (found->version < kBorrowRegistryVersion) {
      return registry_fault("the array borrow registry is of an older version");
    }
    return found;  // the capsule stays on the module, so the pointer stays valid
  }
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
    return registry_fault("the array borrow registry cannot be read");
  }
  PyErr_Clear();
  auto* created = new ArrayBorrowRegistry{kBorrowRegistryVersion, new RegistryState,
                                          registry_borrow_read, registry_borrow_write,
                                          registry_release_read, registry_release_write};
  PyRef capsule = PyRef::steal(PyCapsule_New(created, kBorrowRegistryAttribute, nullptr));
  if (!capsule || PyObject_SetAttrString(module, kBorrowRegistryAttribute, capsule.get()) < 0) {
    return registry_fault("the array borrow registry cannot be created");
  }
  return created;
}

}  // namespace

const ArrayBorrowRegistry* borrow_registry() {
  if (registry == nullptr) registry = find_or_create_registry();
  return registry;
}

BorrowResult borrow_array(const ArrayBorrowRegistry& registry_ref, PyArrayObject* array,
                          bool write) {
  const int32_t code = write ? registry_ref.borrow_write(registry_ref.state, array)
                             : registry_ref.borrow_read(registry_ref.state, array);
  switch (code) {
    case 0:
      return BorrowResult::granted;
    case -1:
      return BorrowResult::conflict;
    case -2:
      return BorrowResult::not_writeable;
    default:
      ETG_FAULT("the array borrow registry answered with an unknown code");
  }
}

void release_array(const ArrayBorrowRegistry& registry_ref, PyArrayObject* array, bool write) {
  if (write) {
    registry_ref.release_write(registry_ref.state, array);
  } else {
    registry_ref.release_read(registry_ref.state, array);
  }
}

}  // namespace etg
