// The RGB batch methods of ImageProcessor: step_into, step_frames_into,
// reset_into and reset_frames_into. Each converts and checks its arguments
// with the interpreter lock held, then runs one job on the processor's pool
// with the lock released.
#include "module/numpy_access.h"

#include <optional>
#include <span>
#include <vector>

#include "engine/rgb_batch.h"
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"

namespace etg {

namespace {

// A frame list argument that may be absent or None.
bool convert_optional_frame_list(PyObject* value, const char* name, FrameList& out,
                                 bool& present) {
  // An omitted argument arrives as nullptr and an explicit None as Py_None; both count as absent.
  // The flag is set before the conversion runs, so it can be true when the function returns false.
  present = value != nullptr && value != Py_None;
  // Absence is a success that leaves out untouched, so callers must look at present before using
  // the list.
  return !present || convert_frame_list(value, name, out);
}

// Collects one shape per item in sequence order, the form validate_frame_list takes.
std::vector<Shape> frame_shapes(const FrameList& frames) {
  std::vector<Shape> shapes;
  shapes.reserve(frames.size());
  for (const ArrayArg& frame : frames.frames()) shapes.push_back(frame.shape());
  return shapes;
}

// Flat views of every item, in sequence order, appended to views.
bool frame_views(const FrameList& frames, std::vector<ConstBytes>& views) {
  // A failure part way leaves the earlier views in the vector; the callers return at once and drop
  // it.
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
  // The && chain stops at the first view that fails. The heads are viewed as 64-bit integers, the
  // two pixel buffers as plain bytes.
  return stack.mut_bytes(buffers.stack) && heads.mut_view(buffers.heads) &&
         output.mut_bytes(buffers.output);
}

}  // namespace

// Both step methods take the same names in the same order; they differ in current and previous,
// which are one array in step_into and a list of frames in step_frames_into.
constexpr const char* kStepParams[] = {"current", "stack", "heads", "output", "previous"};
// The count 4 leaves out previous, the argument that may be missing.
constexpr FunctionDesc kStepInto{"step_into", "ImageProcessor", kStepParams, 4};
constexpr FunctionDesc kStepFramesInto{"step_frames_into", "ImageProcessor", kStepParams, 4};

// Steps a batch held in one contiguous array: convert, check all shapes together, take flat views,
// then run the job. The later steps rely on the earlier ones, so the order must stay.
PyObject* step_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[5];
    if (!parse_fastcall(kStepInto, args, nargs, kwnames, slots)) return nullptr;
    // The hold is taken before the record is read and lives until the lambda returns. It thus
    // spans the detached job, during which other Python threads can run.
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    const ImageProcessor& processor = record_of(self);
    ArrayArg current, stack, heads, output, previous;
    if (!convert_input_array(slots[0], "current", kU8, 4, current)) return nullptr;
    // stack and heads go through the output conversion like output itself, because the job
    // receives writable views of all three.
    if (!convert_output_array(slots[1], "stack", kU8, 5, stack)) return nullptr;
    if (!convert_output_array(slots[2], "heads", kI64, 1, heads)) return nullptr;
    if (!convert_output_array(slots[3], "output", kU8, 4, output)) return nullptr;
    if (!convert_optional_input_array(slots[4], "previous", kU8, 4, previous)) return nullptr;

    // An empty optional tells the validator that there is no previous batch to compare.
    std::optional<Shape> previous_shape;
    if (previous.present()) previous_shape = previous.shape();
    // Shapes must be checked here, since the flat views taken next no longer carry them.
    if (!raise_if_failed(validate_batch_shapes(processor, current.shape(), stack.shape(),
                                               heads.shape(), output.shape(), previous_shape))) {
      return nullptr;
    }
    ConstBytes current_view;
    if (!current.bytes(current_view)) return nullptr;
    std::optional<ConstBytes> previous_view;
    // emplace() engages the optional with an empty view that bytes() then fills. If that fails the
    // method returns, so the empty view never reaches the job.
    if (previous.present() && !previous.bytes(previous_view.emplace())) return nullptr;
    BatchBuffers buffers;
    if (!batch_views(stack, heads, output, buffers)) return nullptr;

    run_detached([&] { run_step_job(processor, current_view, previous_view, buffers); });
    Py_RETURN_NONE;
  });
}

// Like step_into, but every frame is an array of its own, so the frames need not lie next to each
// other in memory.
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
    // A separate flag is needed because an empty list is a given argument and must still be
    // validated, while None must not.
    FrameList previous;
    bool has_previous = false;
    if (!convert_optional_frame_list(slots[4], "previous", previous, has_previous)) {
      return nullptr;
    }

    // There is no single current array to take a shape from, so the shape the processor expects
    // for a batch is passed instead. The real frames are checked one by one through
    // validate_frame_list.
    const auto frame_shape = batch_frame_shape(processor);
    // The previous shape is passed as absent because the previous list has its own check below.
    // The || chain stops at the first failed check, so a single error is raised.
    if (!raise_if_failed(validate_batch_shapes(processor, frame_shape, stack.shape(),
                                               heads.shape(), output.shape(), std::nullopt)) ||
        !raise_if_failed(validate_frame_list(processor, "current", frame_shapes(current))) ||
        (has_previous &&
         !raise_if_failed(validate_frame_list(processor, "previous", frame_shapes(previous))))) {
      return nullptr;
    }
    // These vectors own the views that the job's spans refer to, so they must stay in scope until
    // run_detached returns.
    std::vector<ConstBytes> current_views;
    if (!frame_views(current, current_views)) return nullptr;
    std::vector<ConstBytes> previous_views;
    if (has_previous && !frame_views(previous, previous_views)) return nullptr;
    BatchBuffers buffers;
    if (!batch_views(stack, heads, output, buffers)) return nullptr;

    // The span is taken only after previous_views is complete, because a later push_back could
    // move the storage it points to.
    std::optional<std::span<const ConstBytes>> previous_frames;
    if (has_previous) previous_frames = previous_views;
    run_detached([&] { run_step_frames_job(processor, current_views, previous_frames, buffers); });
    Py_RETURN_NONE;
  });
}

// The fifth argument is reset_mask here, and the count of 5 below makes it required, unlike
// previous in the step methods.
constexpr const char* kResetParams[] = {"current", "stack", "heads", "output", "reset_mask"};
constexpr FunctionDesc kResetInto{"reset_into", "ImageProcessor", kResetParams, 5};
constexpr FunctionDesc kResetFramesInto{"reset_frames_into", "ImageProcessor", kResetParams, 5};

// Follows the path of step_into with a mask in place of the previous batch. The mask is checked
// against the processor, not against the other arrays.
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
    // A one-dimensional bool array. NumPy stores each bool in one byte, which is why the job can
    // take the mask as a byte view.
    if (!convert_input_array(slots[4], "reset_mask", kBool, 1, reset_mask)) return nullptr;

    // No reset takes a previous batch, so that shape is always passed as absent.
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

// Joins the list handling of step_frames_into with the mask handling of reset_into.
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

    // As in step_frames_into, the expected batch shape stands in for a list, whose items are then
    // checked on their own.
    const auto frame_shape = batch_frame_shape(processor);
    if (!raise_if_failed(validate_batch_shapes(processor, frame_shape, stack.shape(),
                                               heads.shape(), output.shape(), std::nullopt)) ||
        !raise_if_failed(validate_frame_list(processor, "current", frame_shapes(current))) ||
        !raise_if_failed(validate_reset_mask(processor, reset_mask.shape()))) {
      return nullptr;
    }
    // Must outlive the detached job, which reads the frames through these views.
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

}  // namespace etg
