// The single-lane palette-indexed methods of ImageProcessor:
// step_indexed_lane_into and reset_indexed_lane_into. They run on the calling
// thread with the interpreter lock released for the lane work; no pool and no
// lane cache is involved.
#include "module/numpy_access.h"

#include "engine/indexed_lane.h"
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"
#include "preprocess/indexed.h"

namespace etg {

namespace {

// Index for index the slots of indexed_lane_entry, and shared by both methods, so a change here
// alters the two signatures together.
constexpr const char* kIndexedLaneParams[] = {"current", "palette", "stack", "head", "output"};

using IndexedLaneWork = void (*)(const ImageProcessor&, const IndexedLaneBuffers&, uint64_t);

// The two methods differ only in their lane work.
PyObject* indexed_lane_entry(const FunctionDesc& function, IndexedLaneWork work, PyObject* self,
                             PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Every step that touches Python objects comes before run_detached; the lane work itself gets
  // only the processor and raw buffers.
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[5];
    if (!parse_fastcall(function, args, nargs, kwnames, slots)) return nullptr;
    // The hold is declared outside the later steps so that it lasts until the lambda returns,
    // which covers the time the interpreter lock is released.
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg current, palette, stack, head, output;
    // A lane's arrays have one axis fewer than the batch arrays: stack has 4 axes here and 5 in
    // step_native_batch_into, output 3 and 4. head stays a one-dimensional int64 array so that the
    // work can write to it in place.
    if (!convert_input_array(slots[0], "current", kU8, 2, current)) return nullptr;
    if (!convert_input_array(slots[1], "palette", kU8, 2, palette)) return nullptr;
    if (!convert_output_array(slots[2], "stack", kU8, 4, stack)) return nullptr;
    if (!convert_output_array(slots[3], "head", kI64, 1, head)) return nullptr;
    if (!convert_output_array(slots[4], "output", kU8, 3, output)) return nullptr;

    // The conversions fix only element type and number of axes. The extents are compared with the
    // processor's configuration here, before a raw pointer is taken.
    if (!raise_if_failed(validate_indexed_lane_shapes(processor, current.shape(), palette.shape(),
                                                      stack.shape(), head.shape(),
                                                      output.shape()))) {
      return nullptr;
    }
    // The views point into the arrays' memory, so the ArrayArg locals above must outlive the work.
    // The first view that can't be made ends the call with its exception.
    IndexedLaneBuffers buffers;
    if (!current.bytes(buffers.current) || !palette.bytes(buffers.palette) ||
        !stack.mut_bytes(buffers.stack) || !head.mut_view(buffers.head) ||
        !output.mut_bytes(buffers.output)) {
      return nullptr;
    }

    // The work returns nothing, so whatever can be refused has to be refused above. Capturing by
    // reference is fine because the call returns only after the work is done.
    run_detached([&] { work(processor, buffers, kIndexedOutputBytes); });
    Py_RETURN_NONE;
  });
}

// All five parameters are required, here and in the reset variant below.
constexpr FunctionDesc kStepIndexedLaneInto{"step_indexed_lane_into", "ImageProcessor",
                                            kIndexedLaneParams, 5};
constexpr FunctionDesc kResetIndexedLaneInto{"reset_indexed_lane_into", "ImageProcessor",
                                             kIndexedLaneParams, 5};

}  // namespace

PyObject* step_indexed_lane_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames) {
  return indexed_lane_entry(kStepIndexedLaneInto, step_indexed_lane_detached, self, args, nargs,
                            kwnames);
}

PyObject* reset_indexed_lane_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                  PyObject* kwnames) {
  return indexed_lane_entry(kResetIndexedLaneInto, reset_indexed_lane_detached, self, args, nargs,
                            kwnames);
}

}  // namespace etg
