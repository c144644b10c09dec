// Argument conversions. Each convert_* takes the parsed value (a borrowed
// reference; nullptr for an optional argument not given) and the parameter's
// name, and returns false with the exception set and the note
// "while processing '<name>'" added. Converted values that hold something
// (texts, arrays, frame lists) give it back when destroyed, so declare them in
// conversion order and they are released in reverse order.
//
//   uint64_t frame_stack;
//   if (!convert_size(slots[10], "frame_stack", frame_stack)) return nullptr;
//   ArrayArg stack;
//   if (!convert_output_array(slots[1], "stack", ElementType::uint8, 3, stack)) return nullptr;
//   // ... shape checks on stack.shape() ...
//   MutBytes ring;
//   if (!stack.mut_bytes(ring)) return nullptr;   // flat view, after the shape checks
//
// Array conversions check the type (an ndarray), the rank and the element type,
// then take a read borrow (inputs) or a write borrow (outputs) in the process's
// ArrayBorrowRegistry; a refused borrow is an internal fault (SystemError).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "common/fault.h"
#include "module/py_ref.h"

namespace etg {

bool convert_size(PyObject* value, const char* name, uint64_t& out);
// Absent or None: nullopt.
bool convert_optional_size(PyObject* value, const char* name, std::optional<uint64_t>& out);
bool convert_byte(PyObject* value, const char* name, uint8_t& out);
// True or False exactly, or a NumPy bool scalar.
bool convert_flag(PyObject* value, const char* name, bool& out);

// A str's UTF-8 text, valid while the TextArg lives.
class TextArg {
 public:
  std::string_view text() const { return text_; }

 private:
  friend bool convert_text(PyObject* value, const char* name, TextArg& out);
  PyRef object_;
  std::string_view text_;
};
bool convert_text(PyObject* value, const char* name, TextArg& out);

// Any sequence but a str, its items size arguments.
bool convert_size_list(PyObject* value, const char* name, std::vector<uint64_t>& out);

// NumPy type numbers of the element types the entries accept.
enum class ElementType : int { boolean = 0, uint8 = 2, uint32 = 6, int64 = 7, float64 = 12 };

constexpr size_t element_size(ElementType type) {
  switch (type) {
    case ElementType::boolean:
    case ElementType::uint8:
      return 1;
    case ElementType::uint32:
      return 4;
    case ElementType::int64:
    case ElementType::float64:
      return 8;
  }
  return 0;
}

// An array argument with its borrow; empty for an optional array not given.
// Everything the entry reads of the array (rank, shape, strides, data
// address, element type, contiguity and alignment) is recorded at conversion:
// Python code that runs while later arguments convert may reshape or restride
// the array in place, and the call works on the array as it was converted.
class ArrayArg {
 public:
  // The largest rank an entry asks for.
  static constexpr int kMaxRank = 8;

  ArrayArg() = default;
  ArrayArg(ArrayArg&& other) noexcept;
  ArrayArg& operator=(ArrayArg&& other) noexcept;
  ArrayArg(const ArrayArg&) = delete;
  ArrayArg& operator=(const ArrayArg&) = delete;
  // Gives the borrow back, then drops the reference.
  ~ArrayArg();

  bool present() const { return array_ != nullptr; }
  PyObject* object() const { return array_; }
  ElementType element_type() const { return type_; }
  // Extents, outermost first, as converted.
  std::span<const int64_t> shape() const;
  uint64_t element_count() const;
  // The array's own data address as converted, also for an array without elements.
  uintptr_t data_address() const;

  // Flat views, taken after the shape checks: the array's own memory as one
  // row-major slice. An empty array gives an empty view; otherwise a
  // non-C-contiguous or misaligned array gives false with TypeError
  // "The given array is not contiguous or is misaligned.".
  bool bytes(std::span<const uint8_t>& view) const;
  bool mut_bytes(std::span<uint8_t>& view) const;  // write-borrowed arrays only
  template <typename T>
  bool view(std::span<const T>& out) const {
    ETG_ENSURE(sizeof(T) == element_size(type_));
    const void* data = nullptr;
    if (!flat_data(data)) return false;
    out = std::span<const T>(static_cast<const T*>(data), data ? element_count() : 0);
    return true;
  }
  template <typename T>
  bool mut_view(std::span<T>& out) const {
    ETG_ENSURE(sizeof(T) == element_size(type_) && borrow_ == Borrow::write);
    const void* data = nullptr;
    if (!flat_data(data)) return false;
    out = std::span<T>(static_cast<T*>(const_cast<void*>(data)), data ? element_count() : 0);
    return true;
  }

  // Gives the borrow and the reference back now.
  void release();

 private:
  enum class Borrow : uint8_t { none, read, write };
  friend bool convert_array(PyObject* value, const char* name, ElementType type, int rank,
                            bool write, ArrayArg& out);
  // Data pointer of a flat view; nullptr for an empty array.
  bool flat_data(const void*& data) const;
  // The array as converted: the array itself while it is unchanged, else a
  // new view of the recorded geometry (the borrow's key is computed from it).
  PyObject* converted_array() const;
  bool unchanged() const;

  PyObject* array_ = nullptr;
  PyObject* descr_ = nullptr;  // the descriptor at conversion, one reference
  void* data_ = nullptr;
  int rank_ = 0;
  bool flat_ = false;  // C-contiguous and aligned at conversion
  ElementType type_ = ElementType::uint8;
  Borrow borrow_ = Borrow::none;
  uint64_t element_count_ = 0;
  int64_t shape_[kMaxRank] = {};
  int64_t strides_[kMaxRank] = {};
};

bool convert_input_array(PyObject* value, const char* name, ElementType type, int rank,
                         ArrayArg& out);
bool convert_output_array(PyObject* value, const char* name, ElementType type, int rank,
                          ArrayArg& out);
// Absent or None: out stays empty.
bool convert_optional_input_array(PyObject* value, const char* name, ElementType type, int rank,
                                  ArrayArg& out);

// A sequence (not a str) of uint8 arrays of rank 3, each read-borrowed;
// released last-first.
class FrameList {
 public:
  FrameList() = default;
  FrameList(FrameList&&) = default;
  FrameList& operator=(FrameList&&) = default;
  ~FrameList() { clear(); }

  std::span<const ArrayArg> frames() const { return frames_; }
  size_t size() const { return frames_.size(); }
  void clear() {
    while (!frames_.empty()) frames_.pop_back();
  }

 private:
  friend bool convert_frame_list(PyObject* value, const char* name, FrameList& out);
  std::vector<ArrayArg> frames_;
};
bool convert_frame_list(PyObject* value, const char* name, FrameList& out);

}  // namespace etg
