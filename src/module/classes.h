// The module's classes. Each getter returns a borrowed reference to its class
// object, built at the first call and kept for the process (class_once in
// module/entry.h), or nullptr with RuntimeError "An error occurred while
// initializing class <name>" set.
#pragma once

#include "module/py_ref.h"

namespace etg {

PyObject* action_history_type();
PyObject* image_processor_type();

}  // namespace etg
