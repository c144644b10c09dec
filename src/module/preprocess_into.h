// The module function preprocess_into.
#pragma once

#include "module/py_ref.h"

namespace etg {

// Bound to the module object with PyCMethod_New by the module's exec slot.
extern PyMethodDef preprocess_into_def;

}  // namespace etg
