// The Python object of an ActionHistory and what its method entries need of
// it. The class itself (type, constructor, dealloc, method table) is in
// action_history_type.cpp, the methods in action_history_methods.cpp.
#pragma once

#include <atomic>
#include <cstdint>

#include "history/action_history.h"
#include "module/py_ref.h"

namespace etg {

struct ActionHistoryObject {
  PyObject_HEAD
  ActionHistory record;  // constructed in place by the constructor, destroyed by the dealloc slot
  std::atomic<int64_t> borrow_flag;
};

inline ActionHistoryObject* as_history(PyObject* self) {
  return reinterpret_cast<ActionHistoryObject*>(self);
}

// METH_FASTCALL | METH_KEYWORDS entries, in the class's method table order.
PyObject* action_history_append(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* action_history_clear(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* action_history_replace_lane(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* action_history_lane(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace etg
