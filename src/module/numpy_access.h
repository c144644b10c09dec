// NumPy's array API for the module's files. numpy_access.cpp owns the API
// table pointer; every other file includes this header, which declares it.
// The table is fetched at the first array operation, not at import.
#pragma once

#include "module/py_ref.h"

#include <cstdint>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#define PY_ARRAY_UNIQUE_SYMBOL etg_module_numpy_api_table
#define NO_IMPORT_ARRAY
#include <numpy/arrayobject.h>

namespace etg {

// Makes NumPy's API table usable, fetching it at the first call of the
// process. Returns false with the internal-fault exception set when NumPy
// cannot be reached or does not fit (version, ABI, feature level, byte order).
bool ensure_numpy_api();

// NumPy's multiarray module (a borrowed reference); ensure_numpy_api() first.
PyObject* numpy_multiarray_module();

// Bytes per element of the array's descriptor (the descriptor layout differs
// between NumPy 1.x and 2.x). ensure_numpy_api() first.
int64_t array_item_size(PyArrayObject* array);

// The descriptor of a built-in type number, kept for the process.
PyArray_Descr* builtin_descr(int type_number);

}  // namespace etg
