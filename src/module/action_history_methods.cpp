// The methods of ActionHistory. They run on the calling thread with the
// interpreter lock held; append, replace_lane and clear hold the object
// exclusively, lane shares it, so a callback during a conversion that calls
// back into the same object meets the hold.
#include "module/py_ref.h"

#include <span>

#include "history/action_history.h"
#include "module/action_history_object.h"
#include "module/convert.h"
#include "module/entry.h"

namespace etg {

namespace {

constexpr auto kF64 = ElementType::float64;

ActionHistory& record_of(PyObject* self) { return as_history(self)->record; }

// A new list of the lane's steps, each a list of action_width floats.
PyObject* lane_as_list(std::span<const double> values, uint64_t width) {
  ETG_ENSURE(width != 0 && values.size() % width == 0);
  const uint64_t steps = values.size() / width;
  // PyList_New leaves its slots null until PyList_SET_ITEM fills them, so the list is handed out
  // only after the last step is in; an early return drops it through PyRef.
  PyRef list = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(steps)));
  if (!list) return raise_internal_fault("the list of a lane's steps cannot be created");
  for (uint64_t step = 0; step < steps; ++step) {
    PyRef row = PyRef::steal(PyList_New(static_cast<Py_ssize_t>(width)));
    if (!row) return raise_internal_fault("the list of a step's values cannot be created");
    for (uint64_t k = 0; k < width; ++k) {
      // Values lie step after step: with width 2, step 1 and k 0 read values[2].
      PyObject* value = PyFloat_FromDouble(values[step * width + k]);
      if (value == nullptr) return raise_internal_fault("an action value cannot be created");
      PyList_SET_ITEM(row.get(), static_cast<Py_ssize_t>(k), value);  // steals value
    }
    // PyList_SET_ITEM takes over the reference, so row must give it up with release(); with get()
    // both would drop the same reference.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(step), row.release());
  }
  return list.release();
}

}  // namespace

constexpr const char* kAppendParams[] = {"actions"};
constexpr FunctionDesc kAppend{"append", "ActionHistory", kAppendParams, 1};

// Appends one step to every lane at once. Parsing, the hold, conversion, the shape check and the
// view can each fail, and they all come before append_actions, so such a failure leaves no lane
// longer than the others.
PyObject* action_history_append(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[1];
    if (!parse_fastcall(kAppend, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    // Taken before the array is converted, so the lane count and width that check_append_shape
    // compares with are the ones append_actions then uses.
    if (!hold.take_exclusive(as_history(self)->borrow_flag)) return nullptr;
    ActionHistory& history = record_of(self);
    ArrayArg actions;
    if (!convert_input_array(slots[0], "actions", kF64, 2, actions)) return nullptr;

    if (!raise_if_failed(check_append_shape(history, actions.shape()))) return nullptr;
    std::span<const double> rows;
    if (!actions.view(rows)) return nullptr;
    append_actions(history, rows);
    Py_RETURN_NONE;
  });
}

constexpr const char* kClearParams[] = {"mask"};
constexpr FunctionDesc kClear{"clear", "ActionHistory", kClearParams, 1};

PyObject* action_history_clear(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                               PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[1];
    if (!parse_fastcall(kClear, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold.take_exclusive(as_history(self)->borrow_flag)) return nullptr;
    ActionHistory& history = record_of(self);
    ArrayArg mask;
    if (!convert_input_array(slots[0], "mask", ElementType::boolean, 1, mask)) return nullptr;

    // clear_lanes insists on one mask byte per lane, so a mask of another length has to become a
    // Python error here.
    if (!raise_if_failed(check_clear_mask(history, mask.shape()))) return nullptr;
    std::span<const uint8_t> selected;
    if (!mask.bytes(selected)) return nullptr;
    clear_lanes(history, selected);
    Py_RETURN_NONE;
  });
}

constexpr const char* kReplaceLaneParams[] = {"lane", "actions"};
constexpr FunctionDesc kReplaceLane{"replace_lane", "ActionHistory", kReplaceLaneParams, 2};

// Swaps one lane's whole history for the given rows. Both arguments are converted before either is
// checked, so an actions value that cannot be converted is reported ahead of a lane that is out of
// range.
PyObject* action_history_replace_lane(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                      PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[2];
    if (!parse_fastcall(kReplaceLane, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    if (!hold.take_exclusive(as_history(self)->borrow_flag)) return nullptr;
    ActionHistory& history = record_of(self);
    uint64_t lane = 0;
    if (!convert_size(slots[0], "lane", lane)) return nullptr;
    ArrayArg actions;
    if (!convert_input_array(slots[1], "actions", kF64, 2, actions)) return nullptr;

    // The || stops at the first failure: a bad lane together with a bad shape raises only the lane
    // error.
    if (!raise_if_failed(check_lane_index(history, lane)) ||
        !raise_if_failed(check_replacement_shape(history, actions.shape()))) {
      return nullptr;
    }
    // An array without rows takes no flat view, whatever its layout.
    std::span<const double> rows;
    // With shape (0, W) rows stays empty, and replace_lane leaves the lane with no steps.
    if (actions.element_count() != 0 && !actions.view(rows)) return nullptr;
    replace_lane(history, lane, rows);
    Py_RETURN_NONE;
  });
}

constexpr const char* kLaneParams[] = {"lane"};
constexpr FunctionDesc kLane{"lane", "ActionHistory", kLaneParams, 1};

// Returns a copy of the lane's values, so later changes to the lane do not show in the list.
PyObject* action_history_lane(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                              PyObject* kwnames) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[1];
    if (!parse_fastcall(kLane, args, nargs, kwnames, slots)) return nullptr;
    ObjectHold hold;
    // lane_values gives a span into the lane's own storage, so the hold has to last until
    // lane_as_list has read the final value; as a local of the lambda it outlives the return
    // expression.
    if (!hold.take_shared(as_history(self)->borrow_flag)) return nullptr;
    const ActionHistory& history = record_of(self);
    uint64_t lane = 0;
    if (!convert_size(slots[0], "lane", lane)) return nullptr;

    if (!raise_if_failed(check_lane_index(history, lane))) return nullptr;
    return lane_as_list(lane_values(history, lane), history.action_width);
  });
}

}  // namespace etg
