// The extension module, as Python would spell it:
//
//   class ActionHistory: ...
//   class ImageProcessor: ...
//   def preprocess_into(current, output, crop, mask_crop, crop_fill, algorithm,
//                       previous=None): ...
//   __all__ = ["ActionHistory", "ImageProcessor", "preprocess_into"]
//
// Nothing else runs at import: NumPy and the array borrow registry are reached
// at the first array argument.
#include "module/py_ref.h"

#include <iterator>

#include "module/classes.h"
#include "module/entry.h"
#include "module/preprocess_into.h"

namespace etg {

namespace {

// Appends name to the module's __all__ (created when missing), then sets the
// attribute. Returns -1 with an exception set on failure.
int add_to_module(PyObject* module, const char* name, PyObject* value) {
  PyRef all = PyRef::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return -1;
    PyErr_Clear();
    all = PyRef::steal(PyList_New(0));
    if (!all) {
      raise_internal_fault("the list __all__ cannot be created");
      return -1;
    }
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) return -1;
  }
  if (!PyList_Check(all.get())) {
    raise_type_mismatch(all.get(), "list");
    return -1;
  }
  PyRef text = PyRef::steal(PyUnicode_FromString(name));
  if (!text || PyList_Append(all.get(), text.get()) < 0) {
    raise_internal_fault("the name cannot be added to __all__");
    return -1;
  }
  return PyObject_SetAttrString(module, name, value);
}

// The classes, in the order they are published. Each getter returns a
// borrowed reference or nullptr with the exception set.
struct ClassStep {
  const char* name;
  PyObject* (*get)();
};

constexpr ClassStep kClassSteps[] = {
    {"ActionHistory", action_history_type},
    {"ImageProcessor", image_processor_type},
    {nullptr, nullptr},
};

int add_preprocess_into(PyObject* module) {
  PyRef module_name = PyRef::steal(PyModule_GetNameObject(module));
  if (!module_name) return -1;
  PyRef function =
      PyRef::steal(PyCMethod_New(&preprocess_into_def, module, module_name.get(), nullptr));
  if (!function) return -1;
  PyRef name = PyRef::steal(PyObject_GetAttrString(function.get(), "__name__"));
  if (!name) return -1;
  if (!PyUnicode_Check(name.get())) {
    raise_type_mismatch(name.get(), "str");
    return -1;
  }
  const char* text = PyUnicode_AsUTF8(name.get());
  if (text == nullptr) return -1;
  return add_to_module(module, text, function.get());
}

int module_exec(PyObject* module) {
  if (!PyModule_Check(module)) {
    raise_type_mismatch(module, "module");
    return -1;
  }
  for (const ClassStep& step : kClassSteps) {
    if (step.name == nullptr) continue;
    PyObject* type = step.get();
    if (type == nullptr) return -1;
    if (add_to_module(module, step.name, type) < 0) return -1;
  }
  if (add_preprocess_into(module) < 0) return -1;
  return 0;
}

int guarded_module_exec(PyObject* module) {
  PyObject* result = guarded_entry([&]() -> PyObject* {
    return module_exec(module) == 0 ? Py_None : nullptr;
  });
  return result != nullptr ? 0 : -1;
}

PyModuleDef_Slot module_slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(guarded_module_exec)},
#ifdef Py_mod_gil
    {Py_mod_gil, Py_MOD_GIL_NOT_USED},
#endif
    {0, nullptr},
};

PyModuleDef module_def = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "_env_trelkin_gorse",
    .m_doc = "",
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = module_slots,
    .m_traverse = nullptr,
    .m_clear = nullptr,
    .m_free = nullptr,
};

}  // namespace

}  // namespace etg

PyMODINIT_FUNC PyInit__env_trelkin_gorse() {
  return PyModuleDef_Init(&etg::module_def);
}
