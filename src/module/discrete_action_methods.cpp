// The discrete action method of ImageProcessor: prepare_discrete_actions_into.
// It runs on the calling thread with the interpreter lock held throughout.
#include "module/py_ref.h"

#include <span>

#include "engine/discrete_actions.h"
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"

namespace etg {

namespace {

// A reference to an output array as the memo's opaque handle. Whatever it
// holds when it goes (the new reference, or the one the memo gave back) is
// released last, after the memo lock, the array borrows and the hold, since
// dropping an array may run Python code.
struct OutputOwner {
  OutputOwner() = default;
  OutputOwner(const OutputOwner&) = delete;
  OutputOwner& operator=(const OutputOwner&) = delete;
  ~OutputOwner() { Py_XDECREF(static_cast<PyObject*>(handle)); }

  void* handle = nullptr;
};

}  // namespace

constexpr const char* kDiscreteActionParams[] = {"actions", "table", "output"};
constexpr FunctionDesc kPrepareDiscreteActionsInto{"prepare_discrete_actions_into",
                                                   "ImageProcessor", kDiscreteActionParams, 3};

PyObject* prepare_discrete_actions_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                        PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[3];
    if (!parse_fastcall(kPrepareDiscreteActionsInto, args, nargs, kwnames, slots)) {
      return nullptr;
    }
    OutputOwner owner;
    ObjectHold hold;
    if (!hold_shared(self, hold)) return nullptr;
    ImageProcessor& processor = record_of(self);
    ArrayArg actions, table, output;
    if (!convert_input_array(slots[0], "actions", kI64, 1, actions)) return nullptr;
    if (!convert_input_array(slots[1], "table", kF64, 2, table)) return nullptr;
    if (!convert_output_array(slots[2], "output", kF64, 2, output)) return nullptr;

    if (!raise_if_failed(validate_discrete_action_shapes(processor, actions.shape(),
                                                         table.shape(), output.shape()))) {
      return nullptr;
    }
    DiscreteActionBuffers buffers;
    if (!actions.view(buffers.actions) || !table.view(buffers.table) ||
        !output.mut_view(buffers.output)) {
      return nullptr;
    }
    buffers.table_rows = static_cast<uint64_t>(table.shape()[0]);
    buffers.width = static_cast<uint64_t>(table.shape()[1]);
    buffers.output_address = output.data_address();

    // The memo keeps a reference to the output of its last complete call: a
    // later array at the same address (after that one was freed) would
    // otherwise be taken for it and never written.
    owner.handle = Py_NewRef(output.object());
    if (!raise_if_failed(prepare_discrete_actions(processor, buffers, owner.handle))) {
      return nullptr;
    }
    Py_RETURN_NONE;
  });
}

}  // namespace etg
