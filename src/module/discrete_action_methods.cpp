// The discrete action method of ImageProcessor.
#include "module/image_processor_methods.h"
#include "module/image_processor_object.h"

namespace etg {

namespace {

PyObject* not_built_yet(const char* name) {
  PyErr_Format(PyExc_NotImplementedError, "ImageProcessor.%s() is not available", name);
  return nullptr;
}

}  // namespace

PyObject* prepare_discrete_actions_into(PyObject*, PyObject* const*, Py_ssize_t, PyObject*) { return not_built_yet("prepare_discrete_actions_into"); }

}  // namespace etg
