#include "module/array_borrows.h"

#include <algorithm>
#include <atomic>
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

// Deliberately not noexcept: libstdc++ then keeps each node's hash, so a
// lookup in a table of thousands of frames does not rehash every key it passes.
struct BorrowKeyHash {
  size_t operator()(const BorrowKey& key) const {
    uint64_t h = 0x9E3779B97F4A7C15u;
    for (const uint64_t word : {static_cast<uint64_t>(key.start), static_cast<uint64_t>(key.end),
                                static_cast<uint64_t>(key.data),
                                static_cast<uint64_t>(key.stride_gcd)}) {
      h = (h ^ word) * 0xBF58476D1CE4E5B9u;
      h ^= h >> 31;
    }
    return static_cast<size_t>(h);
  }
};

// The borrows on one base. Readers of a key are counted in one entry and
// only writers can refuse a reader, so a read borrow costs a lookup plus a
// scan of the (few) writers, however many frames of one batch are read.
struct BaseBorrows {
  std::unordered_map<BorrowKey, int64_t, BorrowKeyHash> counts;  // n > 0 readers, -1 one writer
  std::vector<BorrowKey> writers;                                // the keys counted -1
};

// Guarded by mutex; every operation takes it.
struct RegistryState {
  std::mutex mutex;
  std::unordered_map<uintptr_t, BaseBorrows> borrows;  // by base address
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

extern "C" int32_t registry_borrow_read(void* opaque, PyArrayObject* array) {
  auto* state = static_cast<RegistryState*>(opaque);
  const uintptr_t base = base_address(array);
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state->mutex);
  BaseBorrows& borrows = state->borrows[base];  // not left empty below
  auto [entry, added] = borrows.counts.try_emplace(key, 1);
  if (!added) {
    if (entry->second < 0) return -1;
    ++entry->second;
    return 0;
  }
  for (const BorrowKey& writer : borrows.writers) {
    if (conflicts(writer, key)) {
      borrows.counts.erase(entry);  // a writer is left, so the base is not empty
      return -1;
    }
  }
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
    for (const auto& [held, count] : found->second.counts) {
      if (count != 0 && (held == key || conflicts(held, key))) return -1;
    }
  }
  BaseBorrows& borrows = state->borrows[base];
  borrows.counts.emplace(key, -1);
  borrows.writers.push_back(key);
  return 0;
}

// A key that is not there is left alone.
void release_entry(RegistryState& state, PyArrayObject* array, bool write) {
  const uintptr_t base = base_address(array);
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state.mutex);
  auto found = state.borrows.find(base);
  if (found == state.borrows.end()) return;
  BaseBorrows& borrows = found->second;
  auto entry = borrows.counts.find(key);
  if (entry == borrows.counts.end()) return;
  if (!write && entry->second > 1) {
    --entry->second;
  } else {
    if (entry->second < 0) {
      auto writer = std::find(borrows.writers.begin(), borrows.writers.end(), key);
      if (writer != borrows.writers.end()) {
        *writer = borrows.writers.back();
        borrows.writers.pop_back();
      }
    }
    borrows.counts.erase(entry);
  }
  if (borrows.counts.empty()) state.borrows.erase(found);
}

extern "C" void registry_release_read(void* opaque, PyArrayObject* array) {
  release_entry(*static_cast<RegistryState*>(opaque), array, false);
}

extern "C" void registry_release_write(void* opaque, PyArrayObject* array) {
  release_entry(*static_cast<RegistryState*>(opaque), array, true);
}

// Found or created registry; never released (other extensions may hold it).
// Published once: first users that race each find or create one, and all of
// them keep the one that reached the module first.
std::atomic<const ArrayBorrowRegistry*> registry{nullptr};

const ArrayBorrowRegistry* registry_fault(const char* what) {
  PyRef cause = take_raised_exception();
  raise_internal_fault(what);
  set_pending_cause(std::move(cause));
  return nullptr;
}

const ArrayBorrowRegistry* registry_of(PyObject* capsule) {
  auto* found = static_cast<const ArrayBorrowRegistry*>(
      PyCapsule_GetPointer(capsule, kBorrowRegistryAttribute));
  if (found == nullptr) return registry_fault("the array borrow registry is not a capsule");
  if (found->version < kBorrowRegistryVersion) {
    return registry_fault("the array borrow registry is of an older version");
  }
  return found;  // the capsule stays on the module, so the pointer stays valid
}

// Stores capsule as the module's attribute unless one is there already;
// returns the attribute's value (a new reference), or nullptr with the
// exception set. The dictionary's set-default is one atomic step.
PyObject* publish_capsule(PyObject* module, PyObject* capsule) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed, never fails for a module
  PyRef key = PyRef::steal(PyUnicode_FromString(kBorrowRegistryAttribute));
  if (!key) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
  PyObject* stored = nullptr;
  if (PyDict_SetDefaultRef(dict, key.get(), capsule, &stored) < 0) return nullptr;
  return stored;
#else
  PyObject* stored = PyDict_SetDefault(dict, key.get(), capsule);
  return Py_XNewRef(stored);
#endif
}

void delete_registry(const ArrayBorrowRegistry* created) {
  delete static_cast<RegistryState*>(created->state);
  delete created;
}

const ArrayBorrowRegistry* find_or_create_registry() {
  if (!ensure_numpy_api()) return nullptr;
  PyObject* module = numpy_multiarray_module();
  PyRef existing = PyRef::steal(PyObject_GetAttrString(module, kBorrowRegistryAttribute));
  if (existing) return registry_of(existing.get());
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) {
    return registry_fault("the array borrow registry cannot be read");
  }
  PyErr_Clear();
  auto* created = new ArrayBorrowRegistry{kBorrowRegistryVersion, new RegistryState,
                                          registry_borrow_read, registry_borrow_write,
                                          registry_release_read, registry_release_write};
  PyRef capsule = PyRef::steal(PyCapsule_New(created, kBorrowRegistryAttribute, nullptr));
  PyRef stored = capsule ? PyRef::steal(publish_capsule(module, capsule.get())) : PyRef();
  if (!stored) {
    delete_registry(created);
    return registry_fault("the array borrow registry cannot be created");
  }
  if (stored.get() != capsule.get()) {
    delete_registry(created);  // another first user stored its registry meanwhile
    return registry_of(stored.get());
  }
  return created;
}

}  // namespace

const ArrayBorrowRegistry* borrow_registry() {
  const ArrayBorrowRegistry* known = registry.load(std::memory_order_acquire);
  if (known != nullptr) return known;
  const ArrayBorrowRegistry* found = find_or_create_registry();
  if (found == nullptr) return nullptr;
  // Racing first users found the same registry on the module; any one may store it.
  registry.store(found, std::memory_order_release);
  return found;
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
