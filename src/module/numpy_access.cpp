// Owns NumPy's API table pointer (PY_ARRAY_UNIQUE_SYMBOL) and fetches it.
#include "module/numpy_access.h"

#include <atomic>
#include <mutex>
#include <string>

#include "module/entry.h"

void** PyArray_API = nullptr;

namespace etg {

namespace {

// The leading fields of a descriptor in NumPy 1.x and in 2.x.
struct DescrFieldsV1 {
  PyObject_HEAD
  PyTypeObject* typeobj;
  char kind, type, byteorder, flags;
  int type_num;
  int elsize;
};
struct DescrFieldsV2 {
  PyObject_HEAD
  PyTypeObject* typeobj;
  char kind, type, byteorder, former_flags;
  int type_num;
  uint64_t flags;
  npy_intp elsize;
};

constexpr int kDescrSlots = 13;  // type numbers 0 .. 12 (bool .. float64)

// Written once, under publish_mutex and before `ready` is set; read only
// after it was seen set. The imports (Python code) run before the mutex is
// taken, and nothing under it runs Python code or lets the interpreter lock go.
std::atomic<bool> ready{false};
std::mutex publish_mutex;
PyObject* multiarray = nullptr;
bool descr_v2 = false;
PyArray_Descr* descrs[kDescrSlots] = {};

// Raises the internal fault, with the pending exception (if any) as its cause.
bool numpy_fault(const char* what) {
  PyRef cause = take_raised_exception();
  const std::string message = std::string("NumPy's array API cannot be used: ") + what;
  raise_internal_fault(message.c_str());
  set_pending_cause(std::move(cause));
  return false;
}

PyRef attribute(const PyRef& object, const char* name) {
  return PyRef::steal(PyObject_GetAttrString(object.get(), name));
}

// Checks the table and publishes it with the module and the descriptors;
// the text of the failed check, or nullptr. publish_mutex is held.
const char* publish_numpy_api(void** table, PyRef& module) {
  if (ready.load(std::memory_order_acquire)) return nullptr;  // another thread got there first
  PyArray_API = table;
  const char* failed = nullptr;
  const unsigned int abi = PyArray_GetNDArrayCVersion();
  if (abi > 0x2000000) {
    failed = "its ABI version is newer than 2";
  } else if (PyArray_GetNDArrayCFeatureVersion() < 0xc) {
    failed = "it is older than 1.15";
  } else if (PyArray_GetEndianness() != NPY_CPU_LITTLE) {
    failed = "it is not little endian";
  }
  for (int type : {NPY_BOOL, NPY_UBYTE, NPY_UINT, NPY_LONG, NPY_DOUBLE}) {
    if (failed != nullptr) break;
    descrs[type] = PyArray_DescrFromType(type);
    if (descrs[type] == nullptr) failed = "a built-in descriptor is missing";
  }
  if (failed != nullptr) {
    PyArray_API = nullptr;
    return failed;
  }
  descr_v2 = abi >= 0x2000000;
  multiarray = module.release();
  ready.store(true, std::memory_order_release);
  return nullptr;
}

bool fetch_numpy_api() {
  PyRef numpy = PyRef::steal(PyImport_ImportModule("numpy"));
  if (!numpy) return numpy_fault("numpy cannot be imported");
  PyRef version = attribute(numpy, "__version__");
  if (!version) return numpy_fault("numpy.__version__ is missing");
  PyRef lib = attribute(numpy, "lib");
  PyRef version_class = lib ? attribute(lib, "NumpyVersion") : PyRef();
  PyRef parsed = version_class
                     ? PyRef::steal(PyObject_CallOneArg(version_class.get(), version.get()))
                     : PyRef();
  PyRef major_object = parsed ? attribute(parsed, "major") : PyRef();
  if (!major_object) return numpy_fault("the version of numpy cannot be read");
  const long major = PyLong_AsLong(major_object.get());
  if (major == -1 && PyErr_Occurred()) return numpy_fault("the version of numpy cannot be read");

  const char* core = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  PyRef module = PyRef::steal(PyImport_ImportModule(core));
  if (!module) return numpy_fault("its multiarray module cannot be imported");
  PyRef capsule = attribute(module, "_ARRAY_API");
  if (!capsule) return numpy_fault("_ARRAY_API is missing");
  if (!PyCapsule_CheckExact(capsule.get())) return numpy_fault("_ARRAY_API is not a capsule");
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) return numpy_fault("_ARRAY_API holds no table");

  const char* failed = nullptr;
  {
    std::lock_guard<std::mutex> lock(publish_mutex);
    failed = publish_numpy_api(static_cast<void**>(table), module);
  }
  if (failed != nullptr) return numpy_fault(failed);
  return true;
}

}  // namespace

bool ensure_numpy_api() {
  if (ready.load(std::memory_order_acquire)) return true;
  return fetch_numpy_api();
}

PyObject* numpy_multiarray_module() { return multiarray; }

int64_t array_item_size(PyArrayObject* array) {
  const PyArray_Descr* descr = PyArray_DESCR(array);
  if (descr_v2) return reinterpret_cast<const DescrFieldsV2*>(descr)->elsize;
  return reinterpret_cast<const DescrFieldsV1*>(descr)->elsize;
}

PyArray_Descr* builtin_descr(int type_number) {
  ETG_ENSURE(type_number >= 0 && type_number < kDescrSlots && descrs[type_number] != nullptr);
  return descrs[type_number];
}

}  // namespace etg
