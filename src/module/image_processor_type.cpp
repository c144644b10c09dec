// The ImageProcessor class, as Python would spell it:
//
//   class ImageProcessor:
//       def __new__(cls, num_envs, raw_height, raw_width, out_height, out_width,
//                   out_channels, crop, mask_crop, crop_fill, algorithm, frame_stack,
//                   layout, num_threads, optimized_profile=False): ...
//       def frame_cache_results(self): ...
//       def prepare_discrete_actions_into(self, actions, table, output): ...
//       def step_into(self, current, stack, heads, output, previous=None): ...
//       ... (the method table below lists all twelve, in order)
//
// This file holds the type, its constructor and dealloc slots and the method
// table; the methods themselves live in one file per family (see
// module/image_processor_methods.h).
#include "module/numpy_access.h"

#include <atomic>
#include <memory>
#include <new>
#include <utility>

#include "engine/image_processor.h"
#include "module/classes.h"
#include "module/convert.h"
#include "module/entry.h"
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"

namespace etg {

namespace {

// Takes over record. Returns nullptr with the allocation's exception set, the
// record released first.
PyObject* create_image_processor_object(std::unique_ptr<ImageProcessor> record,
                                        PyTypeObject* type) {
  // object's own tp_new rejects extra arguments for a class that overrides __new__, so it is
  // handed an empty tuple and no keywords. The constructor's real arguments were already consumed
  // by image_processor_new.
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  PyObject* self = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
  // On both early returns record is still a unique_ptr, so leaving the function frees the
  // processor.
  if (self == nullptr) return nullptr;
  ImageProcessorObject* object = as_processor(self);
  // From here the Python object owns the processor and image_processor_dealloc deletes it. Nothing
  // after this step can fail, so ownership never has to be handed back.
  object->record = record.release();
  // tp_new returns zeroed memory but runs no C++ constructor, so the atomic is constructed in
  // place. The dealloc slot ends its lifetime by an explicit destructor call.
  new (&object->borrow_flag) std::atomic<int64_t>(0);
  return self;
}

// Undoes create_image_processor_object in steps: the memo's Python reference, the C++ record, the
// atomic, the object's memory and last the reference to the type. The first step has to come
// before the delete, because it reads a field inside the record.
void image_processor_dealloc(PyObject* self) {
  ImageProcessorObject* object = as_processor(self);
  if (object->record != nullptr) {
    // The discrete action memo's reference to its last output array.
    Py_XDECREF(static_cast<PyObject*>(
        std::exchange(object->record->discrete_action_memo.last_output_owner, nullptr)));
  }
  // The exchange above left last_output_owner null, so the record is destroyed without a pointer
  // to an array whose reference has been given up. Deleting a null record does nothing.
  delete object->record;  // plan, pool (not awaited), lane slots, buckets, memo
  object->record = nullptr;
  object->borrow_flag.~atomic();
  // The type is read before tp_free because self can't be touched afterwards. Instances of a type
  // made by PyType_FromSpec hold a reference to it, and tp_free doesn't drop that reference, so it
  // is released here, last.
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

// The position of a name is its index in the slots array of image_processor_new: crop is slot 6,
// algorithm slot 9, optimized_profile slot 13. A change of order must be made in both places and
// in the two signature texts.
constexpr const char* kNewParams[] = {
    "num_envs",    "raw_height", "raw_width", "out_height",  "out_width",
    "out_channels", "crop",      "mask_crop", "crop_fill",   "algorithm",
    "frame_stack", "layout",     "num_threads", "optimized_profile"};
// The 13 is the number of leading parameters that must be given. Of the 14 names only
// optimized_profile lies beyond it and may be omitted.
constexpr FunctionDesc kNew{"__new__", "ImageProcessor", kNewParams, 13};

// Runs as tp_new: parses into slots, converts each slot into a field of ImageProcessorArgs, builds
// the engine object and wraps it. No Python object is created until the build has succeeded, so a
// refused configuration leaves nothing half-made.
PyObject* image_processor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    // One entry per name in kNewParams; the two lengths must stay equal.
    PyObject* slots[14];
    if (!parse_tuple_dict(kNew, args, kwargs, slots)) return nullptr;
    ImageProcessorArgs built;
    // Conversions run in parameter order and stop at the first failure, so with several bad
    // arguments the exception is about the earliest one.
    if (!convert_size(slots[0], "num_envs", built.num_envs)) return nullptr;
    if (!convert_size(slots[1], "raw_height", built.raw_height)) return nullptr;
    if (!convert_size(slots[2], "raw_width", built.raw_width)) return nullptr;
    if (!convert_size(slots[3], "out_height", built.out_height)) return nullptr;
    if (!convert_size(slots[4], "out_width", built.out_width)) return nullptr;
    if (!convert_size(slots[5], "out_channels", built.out_channels)) return nullptr;
    if (!convert_size_list(slots[6], "crop", built.crop)) return nullptr;
    if (!convert_flag(slots[7], "mask_crop", built.mask_crop)) return nullptr;
    if (!convert_byte(slots[8], "crop_fill", built.crop_fill)) return nullptr;
    // The two texts are kept in their own TextArg locals, which outlive the assignments to built
    // further down.
    TextArg algorithm;
    if (!convert_text(slots[9], "algorithm", algorithm)) return nullptr;
    if (!convert_size(slots[10], "frame_stack", built.frame_stack)) return nullptr;
    TextArg layout;
    if (!convert_text(slots[11], "layout", layout)) return nullptr;
    if (!convert_size(slots[12], "num_threads", built.num_threads)) return nullptr;
    // Slot 13 is null when the caller left optimized_profile out. The field then keeps the value
    // ImageProcessorArgs gives it.
    if (slots[13] != nullptr &&
        !convert_flag(slots[13], "optimized_profile", built.optimized_profile)) {
      return nullptr;
    }
    built.algorithm = algorithm.text();
    built.layout = layout.text();
    // built is moved from here and must not be read again. A failed build comes back as an error
    // value, which raise_error turns into the Python exception.
    Result<std::unique_ptr<ImageProcessor>> record = build_image_processor(std::move(built));
    if (!record) return raise_error(record.error());
    return create_image_processor_object(record.take(), type);
  });
}

// ---------------------------------------------------------------- the class

template <typename Function>
PyCFunction as_c_function(Function function) {
  // The detour through void (*)() keeps compilers from warning about a cast between unlike
  // function types. The interpreter picks the calling signature from the method's flags, so the
  // flags in the table must match the function's real parameters.
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

// With these flags a method receives a C array of arguments, the count of positional ones and a
// tuple of keyword names, as in step_indexed_lane_into. frame_cache_results takes no arguments and
// uses METH_NOARGS instead.
constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// The class's method table, in its fixed order.
PyMethodDef image_processor_methods[] = {
    {"frame_cache_results", frame_cache_results, METH_NOARGS, "frame_cache_results($self)\n--\n\n"},
    {"prepare_discrete_actions_into", as_c_function(prepare_discrete_actions_into), kFastKeywords,
     "prepare_discrete_actions_into($self, actions, table, output)\n--\n\n"},
    {"step_into", as_c_function(step_into), kFastKeywords,
     "step_into($self, current, stack, heads, output, previous=None)\n--\n\n"},
    {"step_frames_into", as_c_function(step_frames_into), kFastKeywords,
     "step_frames_into($self, current, stack, heads, output, previous=None)\n--\n\n"},
    {"step_lane_into", as_c_function(step_lane_into), kFastKeywords,
     "step_lane_into($self, current, stack, head, output)\n--\n\n"},
    {"step_indexed_lane_into", as_c_function(step_indexed_lane_into), kFastKeywords,
     "step_indexed_lane_into($self, current, palette, stack, head, output)\n--\n\n"},
    {"step_native_batch_into", as_c_function(step_native_batch_into), kFastKeywords,
     "step_native_batch_into($self, context, start_address, finish_address, frame_address, "
     "palette_address, error_clear_address, error_copy_address, stack, heads, output, "
     "terminal_indexed, terminal_palettes, background_address=None, reset_start_address=None, "
     "reset_seeds=None)\n--\n\n"},
    {"reset_native_batch_into", as_c_function(reset_native_batch_into), kFastKeywords,
     "reset_native_batch_into($self, context, frame_address, palette_address, "
     "error_clear_address, error_copy_address, mask, stack, heads, output, reset_address=None, "
     "seeds=None)\n--\n\n"},
    {"reset_indexed_lane_into", as_c_function(reset_indexed_lane_into), kFastKeywords,
     "reset_indexed_lane_into($self, current, palette, stack, head, output)\n--\n\n"},
    {"repeat_last_lane_into", as_c_function(repeat_last_lane_into), kFastKeywords,
     "repeat_last_lane_into($self, stack, head, output)\n--\n\n"},
    {"reset_into", as_c_function(reset_into), kFastKeywords,
     "reset_into($self, current, stack, heads, output, reset_mask)\n--\n\n"},
    {"reset_frames_into", as_c_function(reset_frames_into), kFastKeywords,
     "reset_frames_into($self, current, stack, heads, output, reset_mask)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Python recognises the class name, the parenthesised list and the closing "--" line as a
// signature and exposes it as __text_signature__. The name before the parenthesis must equal the
// class name, or the text is treated as ordinary documentation.
constexpr const char kImageProcessorDoc[] =
    "ImageProcessor(num_envs, raw_height, raw_width, out_height, out_width, out_channels, crop, "
    "mask_crop, crop_fill, algorithm, frame_stack, layout, num_threads, "
    "optimized_profile=False)\n--\n\n";

// There is no tp_init entry: object's version is inherited, and it accepts the constructor's
// arguments because tp_new is overridden. tp_free, which the dealloc slot calls, is inherited too.
// The zero entry ends the list.
PyType_Slot image_processor_slots[] = {
    {Py_tp_doc, const_cast<char*>(kImageProcessorDoc)},
    {Py_tp_new, reinterpret_cast<void*>(image_processor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(image_processor_dealloc)},
    {Py_tp_methods, image_processor_methods},
    {0, nullptr},
};

// The part of the name before the dot becomes __module__, so the class prints as plain
// ImageProcessor. Without Py_TPFLAGS_BASETYPE Python code can't subclass it, and without the GC
// flag its instances aren't tracked by the cycle collector.
PyType_Spec image_processor_spec = {
    .name = "builtins.ImageProcessor",
    .basicsize = static_cast<int>(sizeof(ImageProcessorObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = image_processor_slots,
};

PyObject* create_image_processor_type() { return PyType_FromSpec(&image_processor_spec); }

PyObject* image_processor_class = nullptr;  // kept for the process

}  // namespace

// The getter listed in the module's kClassSteps. It returns a borrowed reference, so callers must
// not release it, or null with the exception set.
PyObject* image_processor_type() {
  return class_once(image_processor_class, "ImageProcessor", create_image_processor_type);
}

}  // namespace etg
