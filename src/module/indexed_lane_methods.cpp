// The single-lane palette-indexed methods of ImageProcessor.
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"

namespace etg {

namespace {

PyObject* not_built_yet(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "ImageProcessor.%s() is not available", name);
  return nullptr;
}

}  // namespace

PyObject* step_indexed_lane_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_built_yet("step_indexed_lane_into"); }

PyObject* reset_indexed_lane_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_built_yet("reset_indexed_lane_into"); }

}  // namespace etg
