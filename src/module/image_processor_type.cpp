// The ImageProcessor class, as Python would spell it:
//
//   class ImageProcessor:
//       def __new__(cls, num_envs, raw_height, raw_width, out_height, out_width,
//                   out_channels, crop, mask_crop, crop_fill, algorithm, frame_stack,
//                   layout, num_threads, optimized_profile=False): ...
//       def step_into(self, current, stack, heads, output, previous=None): ...
//       def step_frames_into(self, current, stack, heads, output, previous=None): ...
//       def step_lane_into(self, current, stack, head, output): ...
//       def repeat_last_lane_into(self, stack, head, output): ...
//       def reset_into(self, current, stack, heads, output, reset_mask): ...
//       def reset_frames_into(self, current, stack, heads, output, reset_mask): ...
//
// Every method takes a shared hold, converts and checks its arguments with the
// interpreter lock held, and only then runs the lane work with it released.
#include "module/numpy_access.h"

#include <atomic>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "engine/image_processor.h"
#include "engine/rgb_batch.h"
#include "module/classes.h"
#include "module/convert.h"
#include "module/entry.h"

namespace etg {

namespace {

struct ImageProcessorObject {
  PyObject_HEAD
  ImageProcessor* record;  // owned; released by the dealloc slot
  std::atomic<int64_t> borrow_flag;
};

ImageProcessorObject* as_processor(PyObject* self) {
  return reinterpret_cast<ImageProcessorObject*>(self);
}

// Takes over record. Returns nullptr with the allocation's exception set, the
// record released first.
PyObject* create_image_processor_object(std::unique_ptr<ImageProcessor> record,
                                        PyTypeObject* type) {
  PyRef no_args = PyRef::steal(PyTuple_New(0));
  if (!no_args) return nullptr;
  PyObject* self = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
  if (self == nullptr) return nullptr;
  ImageProcessorObject* object = as_processor(self);
  object->record = record.release();
  new (&object->borrow_flag) std::atomic<int64_t>(0);
  return self;
}

void image_processor_dealloc(PyObject* self) {
  ImageProcessorObject* object = as_processor(self);
  delete object->record;  // plan, pool (not awaited), lane slots, buckets, memo
  object->record = nullptr;
  object->borrow_flag.~atomic();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

constexpr const char* kNewParams[] = {
    "num_envs",    "raw_height", "raw_width", "out_height",  "out_width",
    "out_channels", "crop",      "mask_crop", "crop_fill",   "algorithm",
    "frame_stack", "layout",     "num_threads", "optimized_profile"};
constexpr FunctionDesc kNew{"__new__", "ImageProcessor", kNewParams, 13};

PyObject* image_processor_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[14];
    if (!parse_tuple_dict(kNew, args, kwargs, slots)) return nullptr;
    ImageProcessorArgs built;
    if (!convert_size(slots[0], "num_envs", built.num_envs)) return nullptr;
    if (!convert_size(slots[1], "raw_height", built.raw_height)) return nullptr;
    if (!convert_size(slots[2], "raw_width", built.raw_width)) return nullptr;
    if (!convert_size(slots[3], "out_height", built.out_height)) return nullptr;
    if (!convert_size(slots[4], "out_width", built.out_width)) return nullptr;
    if (!convert_size(slots[5], "out_channels", built.out_channels)) return nullptr;
    if (!convert_size_list(slots[6], "crop", built.crop)) return nullptr;
    if (!convert_flag(slots[7], "mask_crop", built.mask_crop)) return nullptr;
    if (!convert_byte(slots[8], "crop_fill", built.crop_fill)) return nullptr;
    TextArg algorithm;
    if (!convert_text(slots[9], "algorithm", algorithm)) return nullptr;
    if (!convert_size(slots[10], "frame_stack", built.frame_stack)) return nullptr;
    TextArg layout;
    if (!convert_text(slots[11], "layout", layout)) return nullptr;
    if (!convert_size(slots[12], "num_threads", built.num_threads)) return nullptr;
    if (slots[13] != nullptr &&
        !convert_flag(slots[13], "optimized_profile", built.optimized_profile)) {
      return nullptr;
    }
    built.algorithm = algorithm.text();
    built.layout = layout.text();
    Result<std::unique_ptr<ImageProcessor>> record = build_image_processor(std::move(built));
    if (!record) return raise_error(record.error());
    return create_image_processor_object(record.take(), type);
  });
}

// ---------------------------------------------------------------- method helpers

// Takes the shared hold on the object; false with the exception set.
bool hold_shared(PyObject* self, ObjectHold& hold) {
  return hold.take_shared(as_processor(self)->borrow_flag);
}

const ImageProcessor& record_of(PyObject* self) { return *as_processor(self)->record; }

// A frame list argument that may be absent or None.
bool convert_optional_frame_list(PyObject* value, const char* name, FrameList& out,
                                 bool& present) {
  present = value != nullptr && value != Py_None;
  return !present || convert_frame_list(value, name, out);
}

std::vector<Shape> frame_shapes(const FrameList& frames) {
  std::vector<Shape> shapes;
  shapes.reserve(frames.size());
  for (const ArrayArg& frame : frames.frames()) shapes.push_back(frame.shape());
  return shapes;
}

// Flat views of every item, in sequence order, appended to views.
bool frame_views(const FrameList& frames, std::vector<ConstBytes>& views) {
  for (const ArrayArg& frame : frames.frames()) {
    ConstBytes view;
    if (!frame.bytes(view)) return false;
    views.push_back(view);
  }
  return true;
}

// Flat views of stack, heads and output, in that order.
bool batch_views(const ArrayArg& stack, const ArrayArg& heads, const ArrayArg& output,
                 BatchBuffers& buffers) {
  return stack.mut_bytes(buffers.stack) && heads.mut_view(buffers.heads) &&
         output.mut_bytes(buffers.output);
}

constexpr auto kU8 = ElementType::uint8;
constexpr auto kI64 = ElementType::int64;
constexpr auto kBool = ElementType::boolean;

// ---------------------------------------------------------------- batch step

constexpr const char* kStepParams[] = {"current", "stack", "heads", "output", "previous"};
constexpr FunctionDesc kStepInto{"step_into", "ImageProcessor", kStepParams, 4};
constexpr FunctionDesc kStepFramesInto{"step_frames_into", "ImageProcessor", kStepParams, 4};

PyObject* step_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[5];
    if (!parse_fastcall(kStepInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg current, stack, heads, output, previous;
    if (!convert_input_array(slots[0], "current", kU8, 4, current)) return nullptr;
    if (!convert_output_array(slots[1], "stack", kU8, 5, stack)) return nullptr;
    if (!convert_output_array(slots[2], "heads", kI64, 1, heads)) return nullptr;
    if (!convert_output_array(slots[3], "output", kU8, 4, output)) return nullptr;
    if (!convert_optional_input_array(slots[4], "previous", kU8, 4, previous)) return nullptr;

    std::optional<Shape> previous_shape;
    if (previous.present()) previous_shape = previous.shape();
    if (!raise_if_failed(validate_batch_shapes(processor, current.shape(), stack.shape(),
                                               heads.shape(), output.shape(), previous_shape))) {
      return nullptr;
    }
    ConstBytes current_view;
    if (!current.bytes(current_view)) return nullptr;
    std::optional<ConstBytes> previous_view;
    if (previous.present() && !previous.bytes(previous_view.emplace())) return nullptr;
    BatchBuffers buffers;
    if (!batch_views(stack, heads, output, buffers)) return nullptr;

    run_detached([&] { run_step_job(processor, current_view, previous_view, buffers); });
    Py_RETURN_NONE;
  });
}

PyObject* step_frames_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                           PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[5];
    if (!parse_fastcall(kStepFramesInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    FrameList current;
    if (!convert_frame_list(slots[0], "current", current)) return nullptr;
    ArrayArg stack, heads, output;
    if (!convert_output_array(slots[1], "stack", kU8, 5, stack)) return nullptr;
    if (!convert_output_array(slots[2], "heads", kI64, 1, heads)) return nullptr;
    if (!convert_output_array(slots[3], "output", kU8, 4, output)) return nullptr;
    FrameList previous;
    bool has_previous = false;
    if (!convert_optional_frame_list(slots[4], "previous", previous, has_previous)) {
      return nullptr;
    }

    const auto frame_shape = batch_frame_shape(processor);
    if (!raise_if_failed(validate_batch_shapes(processor, frame_shape, stack.shape(),
                                               heads.shape(), output.shape(), std::nullopt)) ||
        !raise_if_failed(validate_frame_list(processor, "current", frame_shapes(current))) ||
        (has_previous &&
         !raise_if_failed(validate_frame_list(processor, "previous", frame_shapes(previous))))) {
      return nullptr;
    }
    std::vector<ConstBytes> current_views;
    if (!frame_views(current, current_views)) return nullptr;
    std::vector<ConstBytes> previous_views;
    if (has_previous && !frame_views(previous, previous_views)) return nullptr;
    BatchBuffers buffers;
    if (!batch_views(stack, heads, output, buffers)) return nullptr;

    std::optional<std::span<const ConstBytes>> previous_frames;
    if (has_previous) previous_frames = previous_views;
    run_detached([&] { run_step_frames_job(processor, current_views, previous_frames, buffers); });
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------- single lane

constexpr const char* kStepLaneParams[] = {"current", "stack", "head", "output"};
constexpr FunctionDesc kStepLaneInto{"step_lane_into", "ImageProcessor", kStepLaneParams, 4};

PyObject* step_lane_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[4];
    if (!parse_fastcall(kStepLaneInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg current, stack, head, output;
    if (!convert_input_array(slots[0], "current", kU8, 3, current)) return nullptr;
    if (!convert_output_array(slots[1], "stack", kU8, 4, stack)) return nullptr;
    if (!convert_output_array(slots[2], "head", kI64, 1, head)) return nullptr;
    if (!convert_output_array(slots[3], "output", kU8, 3, output)) return nullptr;

    if (!raise_if_failed(validate_lane_step_shapes(processor, current.shape(), stack.shape(),
                                                   head.shape(), output.shape()))) {
      return nullptr;
    }
    ConstBytes frame;
    MutBytes ring;
    std::span<int64_t> head_view;
    MutBytes observation;
    if (!current.bytes(frame) || !stack.mut_bytes(ring) || !head.mut_view(head_view) ||
        !output.mut_bytes(observation)) {
      return nullptr;
    }

    run_detached([&] { step_lane_detached(processor, frame, ring, head_view, observation); });
    Py_RETURN_NONE;
  });
}

constexpr const char* kRepeatParams[] = {"stack", "head", "output"};
constexpr FunctionDesc kRepeatLastLaneInto{"repeat_last_lane_into", "ImageProcessor",
                                           kRepeatParams, 3};

PyObject* repeat_last_lane_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[3];
    if (!parse_fastcall(kRepeatLastLaneInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg stack, head, output;
    if (!convert_output_array(slots[0], "stack", kU8, 4, stack)) return nullptr;
    if (!convert_output_array(slots[1], "head", kI64, 1, head)) return nullptr;
    if (!convert_output_array(slots[2], "output", kU8, 3, output)) return nullptr;

    if (!raise_if_failed(validate_lane_repeat_shapes(processor, stack.shape(), head.shape(),
                                                     output.shape()))) {
      return nullptr;
    }
    MutBytes ring;
    std::span<int64_t> head_view;
    MutBytes observation;
    if (!stack.mut_bytes(ring) || !head.mut_view(head_view) || !output.mut_bytes(observation)) {
      return nullptr;
    }

    const Status repeated = run_detached(
        [&] { return repeat_last_lane_detached(processor, ring, head_view, observation); });
    if (!raise_if_failed(repeated)) return nullptr;
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------- batch reset

constexpr const char* kResetParams[] = {"current", "stack", "heads", "output", "reset_mask"};
constexpr FunctionDesc kResetInto{"reset_into", "ImageProcessor", kResetParams, 5};
constexpr FunctionDesc kResetFramesInto{"reset_frames_into", "ImageProcessor", kResetParams, 5};

PyObject* reset_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[5];
    if (!parse_fastcall(kResetInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg current, stack, heads, output, reset_mask;
    if (!convert_input_array(slots[0], "current", kU8, 4, current)) return nullptr;
    if (!convert_output_array(slots[1], "stack", kU8, 5, stack)) return nullptr;
    if (!convert_output_array(slots[2], "heads", kI64, 1, heads)) return nullptr;
    if (!convert_output_array(slots[3], "output", kU8, 4, output)) return nullptr;
    if (!convert_input_array(slots[4], "reset_mask", kBool, 1, reset_mask)) return nullptr;

    if (!raise_if_failed(validate_batch_shapes(processor, current.shape(), stack.shape(),
                                               heads.shape(), output.shape(), std::nullopt)) ||
        !raise_if_failed(validate_reset_mask(processor, reset_mask.shape()))) {
      return nullptr;
    }
    ConstBytes current_view;
    if (!current.bytes(current_view)) return nullptr;
    BatchBuffers buffers;
    if (!batch_views(stack, heads, output, buffers)) return nullptr;
    ConstBytes mask_view;
    if (!reset_mask.bytes(mask_view)) return nullptr;

    run_detached([&] { run_reset_job(processor, current_view, mask_view, buffers); });
    Py_RETURN_NONE;
  });
}

PyObject* reset_frames_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                            PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[5];
    if (!parse_fastcall(kResetFramesInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    FrameList current;
    if (!convert_frame_list(slots[0], "current", current)) return nullptr;
    ArrayArg stack, heads, output, reset_mask;
    if (!convert_output_array(slots[1], "stack", kU8, 5, stack)) return nullptr;
    if (!convert_output_array(slots[2], "heads", kI64, 1, heads)) return nullptr;
    if (!convert_output_array(slots[3], "output", kU8, 4, output)) return nullptr;
    if (!convert_input_array(slots[4], "reset_mask", kBool, 1, reset_mask)) return nullptr;

    const auto frame_shape = batch_frame_shape(processor);
    if (!raise_if_failed(validate_batch_shapes(processor, frame_shape, stack.shape(),
                                               heads.shape(), output.shape(), std::nullopt)) ||
        !raise_if_failed(validate_frame_list(processor, "current", frame_shapes(current))) ||
        !raise_if_failed(validate_reset_mask(processor, reset_mask.shape()))) {
      return nullptr;
    }
    std::vector<ConstBytes> current_views;
    if (!frame_views(current, current_views)) return nullptr;
    BatchBuffers buffers;
    if (!batch_views(stack, heads, output, buffers)) return nullptr;
    ConstBytes mask_view;
    if (!reset_mask.bytes(mask_view)) return nullptr;

    run_detached([&] { run_reset_frames_job(processor, current_views, mask_view, buffers); });
    Py_RETURN_NONE;
  });
}

// ---------------------------------------------------------------- the class

template <typename Function>
PyCFunction as_c_function(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// The order of the class's method table; the other methods take their places
// among these as they are added.
PyMethodDef image_processor_methods[] = {
    {"step_into", as_c_function(step_into), kFastKeywords,
     "step_into($self, current, stack, heads, output, previous=None)\n--\n\n"},
    {"step_frames_into", as_c_function(step_frames_into), kFastKeywords,
     "step_frames_into($self, current, stack, heads, output, previous=None)\n--\n\n"},
    {"step_lane_into", as_c_function(step_lane_into), kFastKeywords,
     "step_lane_into($self, current, stack, head, output)\n--\n\n"},
    {"repeat_last_lane_into", as_c_function(repeat_last_lane_into), kFastKeywords,
     "repeat_last_lane_into($self, stack, head, output)\n--\n\n"},
    {"reset_into", as_c_function(reset_into), kFastKeywords,
     "reset_into($self, current, stack, heads, output, reset_mask)\n--\n\n"},
    {"reset_frames_into", as_c_function(reset_frames_into), kFastKeywords,
     "reset_frames_into($self, current, stack, heads, output, reset_mask)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kImageProcessorDoc[] =
    "ImageProcessor(num_envs, raw_height, raw_width, out_height, out_width, out_channels, crop, "
    "mask_crop, crop_fill, algorithm, frame_stack, layout, num_threads, "
    "optimized_profile=False)\n--\n\n";

PyType_Slot image_processor_slots[] = {
    {Py_tp_doc, const_cast<char*>(kImageProcessorDoc)},
    {Py_tp_new, reinterpret_cast<void*>(image_processor_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(image_processor_dealloc)},
    {Py_tp_methods, image_processor_methods},
    {0, nullptr},
};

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

PyObject* image_processor_type() {
  return class_once(image_processor_class, "ImageProcessor", create_image_processor_type);
}

}  // namespace etg
