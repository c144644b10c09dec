#include "module/convert.h"

#include <type_traits>

#include "module/array_borrows.h"
#include "module/entry.h"
#include "module/numpy_access.h"

namespace etg {

static_assert(std::is_same_v<npy_intp, int64_t>, "shapes are handed out as int64 extents");

namespace {

// The pending exception gains the argument note.
bool fail(const char* name) {
  add_argument_note(name);
  return false;
}

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// A NumPy boolean scalar: its type's module is "numpy" and its name "bool_" or "bool".
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = module ? PyRef::steal(PyObject_GetAttrString(type, "__name__")) : PyRef();
  if (!name) {
    PyErr_Clear();
    return false;
  }
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Shared by the size list and the frame list: a str or a non-sequence is refused.
bool check_list_like(PyObject* value, const char* str_message) {
  if (PyUnicode_Check(value)) {
    PyErr_SetString(PyExc_TypeError, str_message);
    return false;
  }
  if (!PySequence_Check(value)) {
    raise_type_mismatch(value, "Sequence");
    return false;
  }
  return true;
}

}  // namespace

bool convert_size(PyObject* value, const char* name, uint64_t& out) {
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return fail(name);
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(name);
  out = converted;
  return true;
}

bool convert_optional_size(PyObject* value, const char* name, std::optional<uint64_t>& out) {
  out.reset();
  if (value == nullptr || value == Py_None) return true;
  uint64_t converted = 0;
  if (!convert_size(value, name, converted)) return false;
  out = converted;
  return true;
}

bool convert_byte(PyObject* value, const char* name, uint8_t& out) {
  const long converted = PyLong_AsLong(value);
  if (converted == -1 && PyErr_Occurred()) return fail(name);
  if (converted < 0 || converted > 255) {
    PyErr_SetString(PyExc_OverflowError, "out of range integral type conversion attempted");
    return fail(name);
  }
  out = static_cast<uint8_t>(converted);
  return true;
}

bool convert_flag(PyObject* value, const char* name, bool& out) {
  if (value == Py_True || value == Py_False) {
    out = value == Py_True;
    return true;
  }
  if (!is_numpy_bool(value)) {
    raise_type_mismatch(value, "bool");
    return fail(name);
  }
  auto* to_bool = reinterpret_cast<inquiry>(PyType_GetSlot(Py_TYPE(value), Py_nb_bool));
  if (to_bool == nullptr) {
    PyErr_Format(PyExc_TypeError, "object of type '%S' does not define a '__bool__' conversion",
                 reinterpret_cast<PyObject*>(Py_TYPE(value)));
    return fail(name);
  }
  const int truth = to_bool(value);
  if (truth < 0) return fail(name);
  out = truth != 0;
  return true;
}

bool convert_text(PyObject* value, const char* name, TextArg& out) {
  if (!PyUnicode_Check(value)) {
    raise_type_mismatch(value, "str");
    return fail(name);
  }
  Py_ssize_t size = 0;
  const char* utf8 = PyUnicode_AsUTF8AndSize(value, &size);
  if (utf8 == nullptr) return fail(name);
  out.object_ = PyRef::borrow(value);
  out.text_ = std::string_view(utf8, static_cast<size_t>(size));
  return true;
}

bool convert_size_list(PyObject* value, const char* name, std::vector<uint64_t>& out) {
  out.clear();
  if (!check_list_like(value, "a str cannot be taken as a list of sizes")) return fail(name);
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return fail(name);
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    uint64_t size = 0;
    if (!convert_size(item.get(), name, size)) return false;
    out.push_back(size);
  }
  if (PyErr_Occurred()) return fail(name);
  return true;
}

ArrayArg::ArrayArg(ArrayArg&& other) noexcept
    : array_(std::exchange(other.array_, nullptr)),
      type_(other.type_),
      borrow_(std::exchange(other.borrow_, Borrow::none)) {}

ArrayArg& ArrayArg::operator=(ArrayArg&& other) noexcept {
  if (this != &other) {
    release();
    array_ = std::exchange(other.array_, nullptr);
    type_ = other.type_;
    borrow_ = std::exchange(other.borrow_, Borrow::none);
  }
  return *this;
}

ArrayArg::~ArrayArg() { release(); }

void ArrayArg::release() {
  if (array_ == nullptr) return;
  if (borrow_ != Borrow::none) {
    // A registry of another extension may run Python code: keep a pending
    // exception out of its way.
    PyRef pending = take_raised_exception();
    release_array(*borrow_registry(), as_array(array_), borrow_ == Borrow::write);
    restore_raised_exception(std::move(pending));
    borrow_ = Borrow::none;
  }
  Py_CLEAR(array_);
}

std::span<const int64_t> ArrayArg::shape() const {
  ETG_ENSURE(array_ != nullptr);
  PyArrayObject* array = as_array(array_);
  return {PyArray_DIMS(array), static_cast<size_t>(PyArray_NDIM(array))};
}

uint64_t ArrayArg::element_count() const {
  uint64_t count = 1;
  for (const int64_t extent : shape()) count *= static_cast<uint64_t>(extent);
  return count;
}

bool ArrayArg::flat_data(const void*& data) const {
  ETG_ENSURE(array_ != nullptr);
  PyArrayObject* array = as_array(array_);
  if (element_count() == 0) {
    data = nullptr;
    return true;
  }
  if (!PyArray_ISCARRAY_RO(array)) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return false;
  }
  data = PyArray_DATA(array);
  return true;
}

bool ArrayArg::bytes(std::span<const uint8_t>& view) const {
  const void* data = nullptr;
  if (!flat_data(data)) return false;
  const size_t size = data != nullptr ? element_count() * element_size(type_) : 0;
  view = std::span<const uint8_t>(static_cast<const uint8_t*>(data), size);
  return true;
}

bool ArrayArg::mut_bytes(std::span<uint8_t>& view) const {
  ETG_ENSURE(borrow_ == Borrow::write);
  std::span<const uint8_t> read;
  if (!bytes(read)) return false;
  view = std::span<uint8_t>(const_cast<uint8_t*>(read.data()), read.size());
  return true;
}

bool convert_array(PyObject* value, const char* name, ElementType type, int rank, bool write,
                   ArrayArg& out) {
  out.release();
  if (!ensure_numpy_api()) return fail(name);
  if (value == nullptr || !PyArray_Check(value) || PyArray_NDIM(as_array(value)) != rank ||
      !PyArray_EquivTypes(PyArray_DESCR(as_array(value)),
                          builtin_descr(static_cast<int>(type)))) {
    raise_type_mismatch(value != nullptr ? value : Py_None, "ndarray");
    return fail(name);
  }
  const ArrayBorrowRegistry* registry = borrow_registry();
  if (registry == nullptr) return fail(name);
  switch (borrow_array(*registry, as_array(value), write)) {
    case BorrowResult::granted:
      break;
    case BorrowResult::conflict:
      PyErr_Format(PyExc_SystemError, "array borrow refused: %s conflicts with another argument",
                   name);
      return fail(name);
    case BorrowResult::not_writeable:
      PyErr_Format(PyExc_SystemError, "array borrow refused: %s is not writeable", name);
      return fail(name);
  }
  out.array_ = Py_NewRef(value);
  out.type_ = type;
  out.borrow_ = write ? ArrayArg::Borrow::write : ArrayArg::Borrow::read;
  return true;
}

bool convert_input_array(PyObject* value, const char* name, ElementType type, int rank,
                         ArrayArg& out) {
  return convert_array(value, name, type, rank, false, out);
}

bool convert_output_array(PyObject* value, const char* name, ElementType type, int rank,
                          ArrayArg& out) {
  return convert_array(value, name, type, rank, true, out);
}

bool convert_optional_input_array(PyObject* value, const char* name, ElementType type, int rank,
                                  ArrayArg& out) {
  out.release();
  if (value == nullptr || value == Py_None) return true;
  return convert_array(value, name, type, rank, false, out);
}

bool convert_frame_list(PyObject* value, const char* name, FrameList& out) {
  out.clear();
  if (!check_list_like(value, "a str cannot be taken as a list of frames")) return fail(name);
  PyRef iterator = PyRef::steal(PyObject_GetIter(value));
  if (!iterator) return fail(name);
  while (PyRef item = PyRef::steal(PyIter_Next(iterator.get()))) {
    ArrayArg frame;
    if (!convert_array(item.get(), name, ElementType::uint8, 3, false, frame)) {
      out.clear();
      return false;
    }
    out.frames_.push_back(std::move(frame));
  }
  if (PyErr_Occurred()) {
    out.clear();
    return fail(name);
  }
  return true;
}

}  // namespace etg
