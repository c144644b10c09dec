// The ActionHistory class, as Python would spell it:
//
//   class ActionHistory:
//       def __new__(cls, num_envs, action_width): ...
//       def append(self, actions): ...            # (num_envs, action_width) float64
//       def clear(self, mask): ...                # (num_envs,) bool
//       def replace_lane(self, lane, actions): ...  # (steps, action_width) float64
//       def lane(self, lane): ...                 # list of lists of floats, oldest first
//
// This file holds the type, its constructor and dealloc slots and the method
// table; the methods are in action_history_methods.cpp.
#include <atomic>
#include <new>
#include <utility>

#include "history/action_history.h"
#include "module/action_history_object.h"
#include "module/classes.h"
#include "module/convert.h"
#include "module/entry.h"

namespace etg {

namespace {

constexpr const char* kNewParams[] = {"num_envs", "action_width"};
constexpr FunctionDesc kNew{"__new__", "ActionHistory", kNewParams, 2};

PyObject* action_history_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return guarded_entry([&]() -> PyObject* {
    PyObject* slots[2];
    if (!parse_tuple_dict(kNew, args, kwargs, slots)) return nullptr;
    uint64_t num_envs = 0;
    uint64_t action_width = 0;
    if (!convert_size(slots[0], "num_envs", num_envs)) return nullptr;
    if (!convert_size(slots[1], "action_width", action_width)) return nullptr;
    Result<ActionHistory> record = build_action_history(num_envs, action_width);
    if (!record) return raise_error(record.error());

    // As object.__new__(type); the lanes are freed with record if this fails.
    PyRef no_args = PyRef::steal(PyTuple_New(0));
    if (!no_args) return nullptr;
    PyObject* self = PyBaseObject_Type.tp_new(type, no_args.get(), nullptr);
    if (self == nullptr) return nullptr;
    ActionHistoryObject* object = as_history(self);
    new (&object->record) ActionHistory(record.take());
    new (&object->borrow_flag) std::atomic<int64_t>(0);
    return self;
  });
}

void action_history_dealloc(PyObject* self) {
  ActionHistoryObject* object = as_history(self);
  object->record.~ActionHistory();  // every lane's storage, then the lane list
  object->borrow_flag.~atomic();
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

template <typename Function>
PyCFunction as_c_function(Function function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// The class's method table, in its fixed order.
PyMethodDef action_history_methods[] = {
    {"append", as_c_function(action_history_append), kFastKeywords,
     "append($self, actions)\n--\n\n"},
    {"clear", as_c_function(action_history_clear), kFastKeywords, "clear($self, mask)\n--\n\n"},
    {"replace_lane", as_c_function(action_history_replace_lane), kFastKeywords,
     "replace_lane($self, lane, actions)\n--\n\n"},
    {"lane", as_c_function(action_history_lane), kFastKeywords, "lane($self, lane)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

constexpr const char kActionHistoryDoc[] = "ActionHistory(num_envs, action_width)\n--\n\n";

PyType_Slot action_history_slots[] = {
    {Py_tp_doc, const_cast<char*>(kActionHistoryDoc)},
    {Py_tp_new, reinterpret_cast<void*>(action_history_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(action_history_dealloc)},
    {Py_tp_methods, action_history_methods},
    {0, nullptr},
};

PyType_Spec action_history_spec = {
    .name = "builtins.ActionHistory",
    .basicsize = static_cast<int>(sizeof(ActionHistoryObject)),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT,
    .slots = action_history_slots,
};

PyObject* create_action_history_type() { return PyType_FromSpec(&action_history_spec); }

PyObject* action_history_class = nullptr;  // kept for the process

}  // namespace

PyObject* action_history_type() {
  return class_once(action_history_class, "ActionHistory", create_action_history_type);
}

}  // namespace etg
