#include "module/array_borrows.h"

#include <algorithm>
#include <atomic>
#include <compare>
#include <map>
#include <mutex>
#include <numeric>
#include <vector>

#include "common/fault.h"
#include "module/entry.h"

namespace etg {

namespace {

// The bytes an array may touch: [start, end), element starts on data plus
// multiples of stride_gcd, each element item_size bytes long.
struct BorrowKey {
  uintptr_t start;
  uintptr_t end;
  uintptr_t data;
  uint64_t stride_gcd;
  int64_t item_size;

  auto operator<=>(const BorrowKey&) const = default;  // by start first
};

// Every borrow of the process, whatever object owns the memory: two arrays
// over one buffer need not share a base (np.frombuffer twice, a memoryview,
// as_strided, __array_interface__), so conflicts are looked up by address.
// Readers of a key are counted in one entry and only writers can refuse a
// reader, so a read borrow costs a lookup plus a scan of the (few) writers.
// Guarded by mutex; every operation takes it.
struct RegistryState {
  std::mutex mutex;
  std::map<BorrowKey, int64_t> counts;  // n > 0 readers, -1 one writer
  std::vector<BorrowKey> writers;       // the keys counted -1
  std::map<uintptr_t, uint64_t> spans;  // end - start of every key: how many keys have it
};

BorrowKey borrow_key(PyArrayObject* array) {
  const auto data = reinterpret_cast<uintptr_t>(PyArray_DATA(array));
  const int rank = PyArray_NDIM(array);
  const npy_intp* dims = PyArray_DIMS(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  const int64_t item_size = array_item_size(array);
  uint64_t gcd = rank == 0 ? 1 : 0;
  for (int k = 0; k < rank; ++k) {
    // The magnitude in unsigned arithmetic: as_strided takes a stride of -2^63.
    const auto stride = static_cast<uint64_t>(strides[k]);
    gcd = std::gcd(gcd, strides[k] < 0 ? 0 - stride : stride);
  }
  for (int k = 0; k < rank; ++k) {
    if (dims[k] == 0) return BorrowKey{data, data, data, gcd, item_size};
  }
  // Address arithmetic wraps like the pointers themselves would.
  uintptr_t start = data;
  uintptr_t end = data + static_cast<uintptr_t>(item_size);
  for (int k = 0; k < rank; ++k) {
    const auto extent = static_cast<uintptr_t>(dims[k] - 1) * static_cast<uintptr_t>(strides[k]);
    if (strides[k] < 0) {
      start += extent;
    } else {
      end += extent;
    }
  }
  return BorrowKey{start, end, data, gcd, item_size};
}

bool conflicts(const BorrowKey& a, const BorrowKey& b) {
  if (!(a.start < b.end && b.start < a.end)) return false;
  // Element starts of a lie on a.data + step * Z and those of b on
  // b.data + step * Z. An element of b shares a byte with one of a when b's
  // start minus a's lies in (-b.item_size, a.item_size) for some pair:
  // testing only the starts misses a one-byte element inside an int64.
  const auto step = static_cast<uintptr_t>(std::gcd(a.stride_gcd, b.stride_gcd));
  const auto size_a = static_cast<uintptr_t>(a.item_size);
  const auto size_b = static_cast<uintptr_t>(b.item_size);
  const bool b_later = b.data >= a.data;
  const uintptr_t distance = b_later ? b.data - a.data : a.data - b.data;
  if (step == 0) return b_later ? distance < size_a : distance < size_b;  // all strides 0
  // (b.data - a.data) modulo step, in [0, step).
  const uintptr_t r = b_later ? distance % step : (step - distance % step) % step;
  return r < size_a || step - r < size_b;
}

uintptr_t span_of(const BorrowKey& key) { return key.end - key.start; }

void count_span(RegistryState& state, const BorrowKey& key) { ++state.spans[span_of(key)]; }

void uncount_span(RegistryState& state, const BorrowKey& key) {
  auto found = state.spans.find(span_of(key));
  if (found != state.spans.end() && --found->second == 0) state.spans.erase(found);
}

// Whether any borrowed key conflicts with key. Only keys that start in
// (key.start - longest span, key.end) can reach into key's range.
bool conflicts_with_any(const RegistryState& state, const BorrowKey& key) {
  if (state.counts.empty()) return false;
  const uintptr_t longest = state.spans.rbegin()->first;
  const uintptr_t lowest = key.start > longest ? key.start - longest : 0;
  for (auto it = state.counts.lower_bound(BorrowKey{lowest, 0, 0, 0, 0});
       it != state.counts.end() && it->first.start < key.end; ++it) {
    if (conflicts(it->first, key)) return true;
  }
  return false;
}

extern "C" int32_t registry_borrow_read(void* opaque, PyArrayObject* array) {
  auto* state = static_cast<RegistryState*>(opaque);
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state->mutex);
  const auto place = state->counts.lower_bound(key);
  if (place != state->counts.end() && place->first == key) {
    if (place->second < 0) return -1;
    ++place->second;
    return 0;
  }
  for (const BorrowKey& writer : state->writers) {
    if (conflicts(writer, key)) return -1;
  }
  state->counts.emplace_hint(place, key, 1);
  count_span(*state, key);
  return 0;
}

extern "C" int32_t registry_borrow_write(void* opaque, PyArrayObject* array) {
  if (!PyArray_ISWRITEABLE(array)) return -2;
  auto* state = static_cast<RegistryState*>(opaque);
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state->mutex);
  // An identical key conflicts even when it has no bytes.
  if (state->counts.contains(key) || conflicts_with_any(*state, key)) return -1;
  state->counts.emplace(key, -1);
  state->writers.push_back(key);
  count_span(*state, key);
  return 0;
}

// A key that is not there is left alone.
void release_entry(RegistryState& state, PyArrayObject* array, bool write) {
  const BorrowKey key = borrow_key(array);
  std::lock_guard<std::mutex> lock(state.mutex);
  auto entry = state.counts.find(key);
  if (entry == state.counts.end()) return;
  if (!write && entry->second > 1) {
    --entry->second;
    return;
  }
  if (entry->second < 0) {
    auto writer = std::find(state.writers.begin(), state.writers.end(), key);
    if (writer != state.writers.end()) {
      *writer = state.writers.back();
      state.writers.pop_back();
    }
  }
  state.counts.erase(entry);
  uncount_span(state, key);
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
