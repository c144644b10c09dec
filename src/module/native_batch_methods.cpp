// The native batch methods of ImageProcessor and frame_cache_results.
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"

namespace etg {

namespace {

PyObject* not_built_yet(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "ImageProcessor.%s() is not available", name);
  return nullptr;
}

}  // namespace

PyObject* step_native_batch_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_built_yet("step_native_batch_into"); }

PyObject* reset_native_batch_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_built_yet("reset_native_batch_into"); }

PyObject* frame_cache_results(PyObject*, PyObject*) { return not_built_yet("frame_cache_results"); }

}  // namespace etg
