// The Python object of an ImageProcessor and what every method entry of the
// class needs of it. The method families live in their own files; the class
// itself (type, constructor, dealloc, method table) in image_processor_type.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/image_processor.h"
#include "module/convert.h"
#include "module/entry.h"

namespace etg {

struct ImageProcessorObject {
  PyObject_HEAD
  ImageProcessor* record;  // owned; released by the dealloc slot
  std::atomic<int64_t> borrow_flag;
};

inline ImageProcessorObject* as_processor(PyObject* self) {
  return reinterpret_cast<ImageProcessorObject*>(self);
}

// Every method takes the shared hold; false with the exception set.
inline bool hold_shared(PyObject* self, ObjectHold& hold) {
  return hold.take_shared(as_processor(self)->borrow_flag);
}

inline ImageProcessor& record_of(PyObject* self) { return *as_processor(self)->record; }

inline constexpr auto kU8 = ElementType::uint8;
inline constexpr auto kU32 = ElementType::uint32;
inline constexpr auto kI64 = ElementType::int64;
inline constexpr auto kF64 = ElementType::float64;
inline constexpr auto kBool = ElementType::boolean;

}  // namespace etg
