// The single-lane RGB methods of ImageProcessor: step_lane_into and
// repeat_last_lane_into. They run on the calling thread with the interpreter
// lock released for the lane work; no pool is involved.
#include "module/numpy_access.h"

#include <span>

#include "engine/rgb_batch.h"
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"

namespace etg {

// One lane takes no previous frame, so all four names are required.
constexpr const char* kStepLaneParams[] = {"current", "stack", "head", "output"};
constexpr FunctionDesc kStepLaneInto{"step_lane_into", "ImageProcessor", kStepLaneParams, 4};

// The one-lane form of step_into: the same order of hold, conversion, shape check and views, but
// the caller's own thread does the work.
PyObject* step_lane_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[4];
    if (!parse_fastcall(kStepLaneInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg current, stack, head, output;
    // Each pixel array has one dimension fewer than in the batch methods, because the lane axis is
    // gone: 3 for current and output, 4 for stack.
    if (!convert_input_array(slots[0], "current", kU8, 3, current)) return nullptr;
    if (!convert_output_array(slots[1], "stack", kU8, 4, stack)) return nullptr;
    // The head stays a one-dimensional array instead of a plain integer, so the job gets a
    // writable view and can change the caller's value in place.
    if (!convert_output_array(slots[2], "head", kI64, 1, head)) return nullptr;
    if (!convert_output_array(slots[3], "output", kU8, 3, output)) return nullptr;

    // Must precede the views below, which are flat and cannot show a wrong shape.
    if (!raise_if_failed(validate_lane_step_shapes(processor, current.shape(), stack.shape(),
                                                   head.shape(), output.shape()))) {
      return nullptr;
    }
    ConstBytes frame;
    MutBytes ring;
    std::span<int64_t> head_view;
    MutBytes observation;
    // The first view that fails ends the chain, and nothing has been written by then.
    if (!current.bytes(frame) || !stack.mut_bytes(ring) || !head.mut_view(head_view) ||
        !output.mut_bytes(observation)) {
      return nullptr;
    }

    run_detached([&] { step_lane_detached(processor, frame, ring, head_view, observation); });
    Py_RETURN_NONE;
  });
}

// There is no current frame here; the result comes from what the lane's stack and head already
// hold.
constexpr const char* kRepeatParams[] = {"stack", "head", "output"};
constexpr FunctionDesc kRepeatLastLaneInto{"repeat_last_lane_into", "ImageProcessor",
                                           kRepeatParams, 3};

// Unlike step_lane_into, the lane work itself can fail after the shapes have passed, so its status
// is checked as well.
PyObject* repeat_last_lane_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[3];
    if (!parse_fastcall(kRepeatLastLaneInto, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg stack, head, output;
    // The stack is converted as an output because the lane function takes a writable view of it.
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

    // The status is carried out of the detached section and raised only afterwards, because
    // setting a Python exception needs the interpreter lock.
    const Status repeated = run_detached(
        [&] { return repeat_last_lane_detached(processor, ring, head_view, observation); });
    if (!raise_if_failed(repeated)) return nullptr;
    Py_RETURN_NONE;
  });
}

}  // namespace etg
