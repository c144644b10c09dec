/*
 * Turns the arguments of a Python call into a flat slot array, guards an object with an atomic
 * borrow count, and moves failures between C++ and Python's error indicator. Both parsers clear
 * the slots, copy the positionals, place the keywords by name, then look for required parameters
 * left empty. The helpers that raise return false or nullptr, so a caller can return their result
 * directly. The exception helpers take the pending exception out, change it and put it back,
 * because Python code should not run while one is set.
 */
#include "module/entry.h"

#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

namespace etg {

namespace {

// "ImageProcessor.step_into()" or "preprocess_into()".
std::string function_text(const FunctionDesc& function) {
  std::string text;
  if (function.class_name != nullptr) {
    text += function.class_name;
    text += '.';
  }
  text += function.name;
  text += "()";
  return text;
}

bool raise_parse_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  return false;
}

// With 3 parameters, all required, and 4 given: "takes 3 positional arguments but 4 were given".
// With 4 of 5 required and 6 given: "takes from 4 to 5 positional arguments but 6 were given".
bool too_many_positional(const FunctionDesc& function, size_t given) {
  const size_t count = function.params.size();
  std::string text = function_text(function);
  if (function.required == count) {
    text += " takes " + std::to_string(count);
  } else {
    text += " takes from " + std::to_string(function.required) + " to " + std::to_string(count);
  }
  text += " positional arguments but " + std::to_string(given) + (given == 1 ? " was" : " were") +
          " given";
  return raise_parse_error(text);
}

bool unexpected_keyword(const FunctionDesc& function, PyObject* keyword) {
  PyRef text = PyRef::steal(PyUnicode_FromFormat("%s got an unexpected keyword argument '%S'",
                                                 function_text(function).c_str(), keyword));
  // If formatting failed, its own exception is already pending and is left in place; the result is
  // false either way.
  if (text) PyErr_SetObject(PyExc_TypeError, text.get());
  return false;
}

// Index of the parameter named keyword, or -1.
Py_ssize_t parameter_index(const FunctionDesc& function, PyObject* keyword) {
  // The comparison below needs a str. A dictionary key of another type matches no parameter and is
  // reported as unexpected.
  if (!PyUnicode_Check(keyword)) return -1;
  for (size_t i = 0; i < function.params.size(); ++i) {
    if (PyUnicode_CompareWithASCIIString(keyword, function.params[i]) == 0) {
      return static_cast<Py_ssize_t>(i);
    }
  }
  return -1;
}

bool place_keyword(const FunctionDesc& function, PyObject* keyword, PyObject* value,
                   PyObject** slots) {
  const Py_ssize_t index = parameter_index(function, keyword);
  if (index < 0) return unexpected_keyword(function, keyword);
  // A filled slot means the parameter already came as a positional or an earlier keyword. This
  // relies on the slots having been cleared first.
  if (slots[index] != nullptr) {
    return raise_parse_error(function_text(function) + " got multiple values for argument '" +
                             function.params[index] + "'");
  }
  slots[index] = value;
  return true;
}

bool check_required(const FunctionDesc& function, size_t given, PyObject* const* slots) {
  // Positionals fill the slots from the front, so this many cover every required one. Otherwise
  // keywords may have filled the gaps, and the slots are scanned.
  if (given >= function.required) return true;
  std::vector<const char*> missing;
  for (size_t i = 0; i < function.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(function.params[i]);
  }
  if (missing.empty()) return true;
  const size_t k = missing.size();
  std::string text = function_text(function) + " missing " + std::to_string(k) +
                     " required positional " + (k == 1 ? "argument" : "arguments") + ": ";
  for (size_t i = 0; i < k; ++i) {
    // Two names read "'a' and 'b'"; three read "'a', 'b', and 'c'".
    if (i > 0) text += k == 2 ? " and " : (i + 1 == k ? ", and " : ", ");
    text += '\'';
    text += missing[i];
    text += '\'';
  }
  return raise_parse_error(text);
}

void clear_slots(const FunctionDesc& function, PyObject** slots) {
  for (size_t i = 0; i < function.params.size(); ++i) slots[i] = nullptr;
}

// Qualified name of the object's type, or the stand-in text when unreadable.
std::string type_name_of(PyObject* object) {
  PyRef name = PyRef::steal(PyType_GetQualName(Py_TYPE(object)));
  const char* utf8 = name && PyUnicode_Check(name.get()) ? PyUnicode_AsUTF8(name.get()) : nullptr;
  if (utf8 == nullptr) {
    // The caller is about to raise its own error, so the failed lookup must not stay pending.
    PyErr_Clear();
    return "<failed to extract type name>";
  }
  // The characters belong to the name object; the returned string copies them before that
  // reference is dropped.
  return utf8;
}

}  // namespace

bool parse_fastcall(const FunctionDesc& function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots) {
  clear_slots(function, slots);
  // The count may carry the vectorcall offset flag in its top bit, which this strips.
  const auto given = static_cast<size_t>(PyVectorcall_NARGS(nargs));
  // Must come before the copy: slots has room for only params.size() entries.
  if (given > function.params.size()) return too_many_positional(function, given);
  for (size_t i = 0; i < given; ++i) slots[i] = args[i];
  if (kwnames != nullptr) {
    const Py_ssize_t keywords = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < keywords; ++i) {
      // Keyword values follow the positionals in args: with 2 positionals, the first keyword's
      // value is args[2].
      if (!place_keyword(function, PyTuple_GET_ITEM(kwnames, i), args[given + i], slots)) {
        return false;
      }
    }
  }
  return check_required(function, given, slots);
}

bool parse_tuple_dict(const FunctionDesc& function, PyObject* args, PyObject* kwargs,
                      PyObject** slots) {
  clear_slots(function, slots);
  const auto given = static_cast<size_t>(args != nullptr ? PyTuple_GET_SIZE(args) : 0);
  if (given > function.params.size()) return too_many_positional(function, given);
  for (size_t i = 0; i < given; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t position = 0;
    PyObject* keyword;
    PyObject* value;
    // Keys and values come out borrowed, so the slots stay valid only while the caller's
    // dictionary holds them.
    while (PyDict_Next(kwargs, &position, &keyword, &value)) {
      if (!place_keyword(function, keyword, value, slots)) return false;
    }
  }
  return check_required(function, given, slots);
}

bool ObjectHold::take_shared(std::atomic<int64_t>& flag) {
  // A holder tracks one flag at a time; taking a second would lose the first, which would then
  // never be released.
  ETG_ENSURE(flag_ == nullptr);
  int64_t seen = flag.load(std::memory_order_relaxed);
  while (seen != -1) {
    // A failed exchange reloads seen, so the loop checks again for an exclusive holder before
    // retrying. Two shared holders become three by exchanging 2 for 3.
    if (flag.compare_exchange_weak(seen, seen + 1, std::memory_order_acquire,
                                   std::memory_order_relaxed)) {
      flag_ = &flag;
      exclusive_ = false;
      return true;
    }
  }
  PyErr_SetString(PyExc_RuntimeError, "Already mutably borrowed");
  return false;
}

bool ObjectHold::take_exclusive(std::atomic<int64_t>& flag) {
  ETG_ENSURE(flag_ == nullptr);
  int64_t expected = 0;
  // One strong attempt is enough: it fails only if the flag was not 0, whether held by shared
  // calls or exclusively.
  if (!flag.compare_exchange_strong(expected, -1, std::memory_order_acquire,
                                    std::memory_order_relaxed)) {
    PyErr_SetString(PyExc_RuntimeError, "Already borrowed");
    return false;
  }
  flag_ = &flag;
  exclusive_ = true;
  return true;
}

void ObjectHold::release() {
  if (flag_ == nullptr) return;
  // An exclusive holder is alone, so it stores 0; a shared one removes only its own count, 3 to 2.
  // The release order pairs with the acquire in the take methods, so the next holder sees this
  // one's writes.
  if (exclusive_) {
    flag_->store(0, std::memory_order_release);
  } else {
    flag_->fetch_sub(1, std::memory_order_release);
  }
  // Makes a second release, such as the destructor's after an explicit call, do nothing.
  flag_ = nullptr;
}

PyObject* raise_error(const Error& error) {
  PyObject* type = PyExc_RuntimeError;
  switch (error.kind) {
    case ErrorKind::value_error:
      type = PyExc_ValueError;
      break;
    case ErrorKind::type_error:
      type = PyExc_TypeError;
      break;
    case ErrorKind::runtime_error:
      type = PyExc_RuntimeError;
      break;
    case ErrorKind::index_error:
      type = PyExc_IndexError;
      break;
    case ErrorKind::overflow_error:
      type = PyExc_OverflowError;
      break;
  }
  PyErr_SetString(type, error.message.c_str());
  return nullptr;
}

PyObject* raise_internal_fault(const char* message) {
  PyErr_SetString(PyExc_SystemError, message);
  return nullptr;
}

PyObject* raise_type_mismatch(PyObject* object, const char* target) {
  if (object == Py_None) {
    PyErr_Format(PyExc_TypeError, "'None' is not an instance of '%s'", target);
  } else {
    const std::string name = type_name_of(object);
    PyErr_Format(PyExc_TypeError, "'%s' object is not an instance of '%s'", name.c_str(), target);
  }
  return nullptr;
}

PyRef take_raised_exception() {
#if PY_VERSION_HEX >= 0x030C0000
  return PyRef::steal(PyErr_GetRaisedException());
#else
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return PyRef();
  // A fetched value may be null or not yet an instance; normalizing gives a real exception object
  // that can carry a note or a cause.
  PyErr_NormalizeException(&type, &value, &traceback);
  // Only the value is returned, so the traceback has to travel on it; restoring reads it back from
  // there.
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return PyRef::steal(value);
#endif
}

void restore_raised_exception(PyRef exception) {
  if (!exception) return;
#if PY_VERSION_HEX >= 0x030C0000
  PyErr_SetRaisedException(exception.release());
#else
  PyObject* value = exception.release();
  // PyErr_Restore takes over a reference to each argument, so the type needs one of its own.
  PyObject* type = Py_NewRef(reinterpret_cast<PyObject*>(Py_TYPE(value)));
  PyErr_Restore(type, value, PyException_GetTraceback(value));
#endif
}

void set_pending_cause(PyRef cause) {
  if (!cause) return;
  PyRef exception = take_raised_exception();
  if (!exception) return;
  // Both setters take over a reference: the context gets a new one, and the cause then gets the
  // one held here.
  PyException_SetContext(exception.get(), Py_NewRef(cause.get()));
  PyException_SetCause(exception.get(), cause.release());
  restore_raised_exception(std::move(exception));
}

void add_argument_note(const char* name) {
  // Taken out first, since the method call below must not start with an exception pending.
  PyRef exception = take_raised_exception();
  if (!exception) return;
  PyRef note = PyRef::steal(PyUnicode_FromFormat("while processing '%s'", name));
  PyRef added = note ? PyRef::steal(PyObject_CallMethod(exception.get(), "add_note", "O",
                                                        note.get()))
                     : PyRef();
  // A note that cannot be attached leaves the argument's own exception as it was.
  if (!added) PyErr_Clear();
  restore_raised_exception(std::move(exception));
}

PyObject* class_once(PyObject*& cell, const char* name, PyObject* (*create)()) {
  // Creation runs Python code, so no lock is held across it: racing first
  // users each build a class, the first to publish wins and the others drop theirs.
  std::atomic_ref<PyObject*> published(cell);
  if (PyObject* known = published.load(std::memory_order_acquire)) return known;
  PyObject* created = create();
  if (created == nullptr) {
    // Saved before the RuntimeError is raised, which would otherwise replace it.
    PyRef cause = take_raised_exception();
    PyErr_Format(PyExc_RuntimeError, "An error occurred while initializing class %s", name);
    set_pending_cause(std::move(cause));
    return nullptr;
  }
  PyObject* expected = nullptr;
  // On failure, expected receives the class another thread published, which is returned in place
  // of this one.
  if (!published.compare_exchange_strong(expected, created, std::memory_order_acq_rel,
                                         std::memory_order_acquire)) {
    Py_DECREF(created);
    return expected;
  }
  // The reference from create() now belongs to the cell, so the caller gets a borrowed one.
  return created;
}

// Runs from the destructor of DetachedSection, on normal exit and on unwinding alike, so nothing
// may be thrown out of it.
void reattach_thread(PyThreadState* state) noexcept {
  try {
    PyEval_RestoreThread(state);
  } catch (...) {
    // Only the interpreter's exit throws here: it ends this thread by a forced
    // unwind (abi::__forced_unwind, which has no object to bind), and that
    // must not cross the entry's frames, which cannot unwind. The thread waits
    // here, holding nothing, until the process is gone.
    for (;;) pause();
  }
}

}  // namespace etg
