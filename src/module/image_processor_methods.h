// The method entries of ImageProcessor, by family. Each file defines the
// entries of one family; image_processor_type.cpp lists them in the class's
// method table.
#pragma once

#include "module/py_ref.h"

namespace etg {

// METH_FASTCALL | METH_KEYWORDS entries.
using FastMethod = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                 PyObject* kwnames);

// rgb_batch_methods.cpp
PyObject* step_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* step_frames_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* reset_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* reset_frames_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// rgb_lane_methods.cpp
PyObject* step_lane_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* repeat_last_lane_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// indexed_lane_methods.cpp
PyObject* step_indexed_lane_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* reset_indexed_lane_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

// native_batch_methods.cpp
PyObject* step_native_batch_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
PyObject* reset_native_batch_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);
// METH_NOARGS.
PyObject* frame_cache_results(PyObject* self, PyObject* unused);

// discrete_action_methods.cpp
PyObject* prepare_discrete_actions_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

}  // namespace etg
