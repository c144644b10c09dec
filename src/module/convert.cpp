/*
 * Converts Python call arguments into C++ integers, flags, text and array views. A converter
 * returns true once its out parameter is filled, or false with a Python exception pending that
 * carries a note on the argument. Arrays go further: convert_array checks them, takes a borrow in
 * the process's registry and records their geometry in an ArrayArg, whose release hands the borrow
 * back under that recorded geometry. Since Python code may alter an array in between, release
 * compares the two first and rebuilds the old view if they differ.
 */
#include "module/convert.h"

#include <algorithm>
#include <iterator>
#include <type_traits>
#include <utility>

#include "module/array_borrows.h"
#include "module/entry.h"
#include "module/numpy_access.h"

namespace etg {

// shape_ and strides_ also go to NumPy as npy_intp pointers without a copy, which needs the two
// types to be the same.
static_assert(std::is_same_v<npy_intp, int64_t>, "shapes are handed out as int64 extents");

namespace {

// The pending exception gains the argument note.
bool fail(const char* name) {
  // An exception must already be pending. The constant false lets converters end with return
  // fail(name).
  add_argument_note(name);
  return false;
}

PyArrayObject* as_array(PyObject* object) { return reinterpret_cast<PyArrayObject*>(object); }

// A NumPy boolean scalar: its type's module is "numpy" and its name "bool_" or "bool".
bool is_numpy_bool(PyObject* value) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(value));
  PyRef module = PyRef::steal(PyObject_GetAttrString(type, "__module__"));
  PyRef name = module ? PyRef::steal(PyObject_GetAttrString(type, "__name__")) : PyRef();
  // One test covers both lookups, since name stays empty when module failed. The lookup error is
  // dropped, and the value simply counts as no NumPy boolean.
  if (!name) {
    PyErr_Clear();
    return false;
  }
  // A class can set these attributes to any object, and the ASCII comparison is only valid on a
  // str.
  return PyUnicode_Check(module.get()) && PyUnicode_Check(name.get()) &&
         PyUnicode_CompareWithASCIIString(module.get(), "numpy") == 0 &&
         (PyUnicode_CompareWithASCIIString(name.get(), "bool_") == 0 ||
          PyUnicode_CompareWithASCIIString(name.get(), "bool") == 0);
}

// Shared by the size list and the frame list: a str or a non-sequence is refused.
bool check_list_like(PyObject* value, const char* str_message) {
  // A str is itself a sequence and would pass the next test, then be iterated character by
  // character.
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
  // Takes an int or anything with __index__; a float is refused rather than truncated.
  PyRef index = PyRef::steal(PyNumber_Index(value));
  if (!index) return fail(name);
  const unsigned long long converted = PyLong_AsUnsignedLongLong(index.get());
  // 2^64 - 1 is a valid size and also the error marker, so only a pending exception tells them
  // apart. Negative or larger values end here with out untouched.
  if (converted == static_cast<unsigned long long>(-1) && PyErr_Occurred()) return fail(name);
  out = converted;
  return true;
}

bool convert_optional_size(PyObject* value, const char* name, std::optional<uint64_t>& out) {
  // Reset first, so a missing argument, None and a failed conversion all leave out empty.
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
  // A genuine -1 passes the error test above, as no exception is pending, and is refused here
  // along with 256 and up.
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
  // The slot is called directly because PyObject_IsTrue would fall back to the length, or to true,
  // for a type without __bool__.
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
  // text_ points into the UTF-8 buffer that the str object owns, so object_ must hold the str for
  // as long as the view is used.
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
    // convert_size has already added the note, so going through fail here would add it twice.
    // Sizes read before the bad item stay in out.
    if (!convert_size(item.get(), name, size)) return false;
    out.push_back(size);
  }
  // PyIter_Next returns null both at the end and on an error; only the pending exception
  // distinguishes them.
  if (PyErr_Occurred()) return fail(name);
  return true;
}

ArrayArg::ArrayArg(ArrayArg&& other) noexcept { *this = std::move(other); }

ArrayArg& ArrayArg::operator=(ArrayArg&& other) noexcept {
  if (this != &other) {
    // The borrow held so far is given back before its record is overwritten; afterwards its key
    // could no longer be rebuilt.
    release();
    // The source ends with no array and no borrow, so its destructor gives nothing back a second
    // time.
    array_ = std::exchange(other.array_, nullptr);
    descr_ = std::exchange(other.descr_, nullptr);
    data_ = other.data_;
    rank_ = other.rank_;
    flat_ = other.flat_;
    type_ = other.type_;
    borrow_ = std::exchange(other.borrow_, Borrow::none);
    element_count_ = other.element_count_;
    std::copy(std::begin(other.shape_), std::end(other.shape_), std::begin(shape_));
    std::copy(std::begin(other.strides_), std::end(other.strides_), std::begin(strides_));
  }
  return *this;
}

ArrayArg::~ArrayArg() { release(); }

bool ArrayArg::unchanged() const {
  PyArrayObject* array = as_array(array_);
  // The descriptor is compared by identity. That is reliable because descr_ holds a reference, so
  // its address cannot be reused for another one.
  if (PyArray_DATA(array) != data_ || PyArray_NDIM(array) != rank_ ||
      reinterpret_cast<PyObject*>(PyArray_DESCR(array)) != descr_) {
    return false;
  }
  // The ranks are known to be equal here, so rank_ entries can be read on both sides.
  return std::equal(shape_, shape_ + rank_, PyArray_DIMS(array)) &&
         std::equal(strides_, strides_ + rank_, PyArray_STRIDES(array));
}

PyObject* ArrayArg::converted_array() const {
  if (unchanged()) return Py_NewRef(array_);
  // Python code reshaped, restrided or retyped the array in place after its
  // conversion; the borrow was keyed on the geometry recorded then.
  Py_INCREF(descr_);  // stolen by the call
  // Example: six 8-byte elements with stride 8, retyped in place to 48 single bytes. The registry
  // key had stride gcd 8 and item size 8, but the array now yields 1 and 1, so a release with it
  // would find no entry and leave the borrow taken. The view restores the first key.
  PyRef view = PyRef::steal(PyArray_NewFromDescr(
      &PyArray_Type, reinterpret_cast<PyArray_Descr*>(descr_), rank_, shape_, strides_, data_,
      0, nullptr));
  if (!view) return nullptr;
  // The call steals the new reference even when it fails, so nothing has to be dropped on that
  // path.
  if (PyArray_SetBaseObject(as_array(view.get()), Py_NewRef(array_)) < 0) return nullptr;
  return view.release();
}

void ArrayArg::release() {
  if (array_ == nullptr) return;
  if (borrow_ != Borrow::none) {
    // A registry of another extension may run Python code: keep a pending
    // exception out of its way.
    PyRef pending = take_raised_exception();
    PyRef converted = PyRef::steal(converted_array());
    if (converted) {
      // The dereference holds because a borrow exists only after borrow_registry succeeded, and it
      // keeps returning the pointer it stored then.
      release_array(*borrow_registry(), as_array(converted.get()), borrow_ == Borrow::write);
    } else {
      // Only when memory is exhausted: the borrow stays taken.
      PyErr_WriteUnraisable(array_);
    }
    restore_raised_exception(std::move(pending));
    borrow_ = Borrow::none;
  }
  // References go last: until the borrow is returned, the array must keep its memory, or a new
  // array at the same address could meet the stale key.
  Py_CLEAR(descr_);
  Py_CLEAR(array_);
}

std::span<const int64_t> ArrayArg::shape() const {
  ETG_ENSURE(array_ != nullptr);
  // The span points into this object and does not follow a move. It shows the shape at conversion,
  // even if the array was reshaped since.
  return {shape_, static_cast<size_t>(rank_)};
}

uint64_t ArrayArg::element_count() const {
  ETG_ENSURE(array_ != nullptr);
  return element_count_;
}

uintptr_t ArrayArg::data_address() const {
  ETG_ENSURE(array_ != nullptr);
  return reinterpret_cast<uintptr_t>(data_);
}

bool ArrayArg::flat_data(const void*& data) const {
  ETG_ENSURE(array_ != nullptr);
  // Empty arrays succeed before the layout test, whatever their strides, and yield a null pointer
  // that callers must not read.
  if (element_count_ == 0) {
    data = nullptr;
    return true;
  }
  if (!flat_) {
    PyErr_SetString(PyExc_TypeError, "The given array is not contiguous or is misaligned.");
    return false;
  }
  data = data_;
  return true;
}

bool ArrayArg::bytes(std::span<const uint8_t>& view) const {
  const void* data = nullptr;
  if (!flat_data(data)) return false;
  const size_t size = data != nullptr ? element_count_ * element_size(type_) : 0;
  view = std::span<const uint8_t>(static_cast<const uint8_t*>(data), size);
  return true;
}

bool ArrayArg::mut_bytes(std::span<uint8_t>& view) const {
  // Guards the const_cast below: a write borrow is granted only for a writeable array, while a
  // read borrow may cover read-only memory.
  ETG_ENSURE(borrow_ == Borrow::write);
  std::span<const uint8_t> read;
  if (!bytes(read)) return false;
  view = std::span<uint8_t>(const_cast<uint8_t*>(read.data()), read.size());
  return true;
}

bool convert_array(PyObject* value, const char* name, ElementType type, int rank, bool write,
                   ArrayArg& out) {
  // Releasing first lets the same array be converted into the same out again without conflicting
  // with its own borrow, and leaves out empty on failure.
  out.release();
  ETG_ENSURE(rank >= 0 && rank <= ArrayArg::kMaxRank);
  if (!ensure_numpy_api()) return fail(name);
  // The order matters: null and non-arrays must drop out before the array macros read the object.
  // Rank and type must match as they are; nothing is cast or broadcast.
  if (value == nullptr || !PyArray_Check(value) || PyArray_NDIM(as_array(value)) != rank ||
      !PyArray_EquivTypes(PyArray_DESCR(as_array(value)),
                          builtin_descr(static_cast<int>(type)))) {
    raise_type_mismatch(value != nullptr ? value : Py_None, "ndarray");
    return fail(name);
  }
  const ArrayBorrowRegistry* registry = borrow_registry();
  if (registry == nullptr) return fail(name);
  // No Python code runs from the borrow to the end of the record, so the
  // record is the geometry the borrow was keyed on.
  PyArrayObject* array = as_array(value);
  switch (borrow_array(*registry, array, write)) {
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
  out.descr_ = Py_NewRef(reinterpret_cast<PyObject*>(PyArray_DESCR(array)));
  out.data_ = PyArray_DATA(array);
  out.rank_ = rank;
  // True only for C-contiguous, aligned data in native byte order. Other layouts are still
  // accepted here and refused later by flat_data.
  out.flat_ = PyArray_ISCARRAY_RO(array);
  out.type_ = type;
  out.borrow_ = write ? ArrayArg::Borrow::write : ArrayArg::Borrow::read;
  // Rank 0 skips the loop and counts one element. Shape (2, 0, 3) goes 2, 0, 0.
  uint64_t count = 1;
  for (int k = 0; k < rank; ++k) {
    out.shape_[k] = PyArray_DIMS(array)[k];
    out.strides_[k] = PyArray_STRIDES(array)[k];
    // NumPy keeps an array's element count within its index type.
    count = out.shape_[k] == 0 ? 0 : count * static_cast<uint64_t>(out.shape_[k]);
  }
  out.element_count_ = count;
  return true;
}

bool convert_input_array(PyObject* value, const char* name, ElementType type, int rank,
                         ArrayArg& out) {
  // A read borrow, so one array may serve as several inputs of a call.
  return convert_array(value, name, type, rank, false, out);
}

bool convert_output_array(PyObject* value, const char* name, ElementType type, int rank,
                          ArrayArg& out) {
  return convert_array(value, name, type, rank, true, out);
}

bool convert_optional_input_array(PyObject* value, const char* name, ElementType type, int rank,
                                  ArrayArg& out) {
  // Without this, None would leave the array of an earlier conversion in out.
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
      // Frames gathered so far are dropped too, so a failed call leaves no partial list.
      out.clear();
      return false;
    }
    // The move carries the borrow into the list and leaves frame empty for its destructor. The
    // same array may appear twice, as readers are counted.
    out.frames_.push_back(std::move(frame));
  }
  if (PyErr_Occurred()) {
    out.clear();
    return fail(name);
  }
  return true;
}

}  // namespace etg
