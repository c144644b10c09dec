// What every Python entry of the module does the same way: argument parsing
// with its TypeError texts, holds on an object's borrow_flag, raising
// etg::Error values and internal faults, argument notes and detached sections.
// The conversions of single arguments are in module/convert.h.
//
// A method entry, from parsing to return (every failure returns nullptr with
// the exception set; RAII gives back the hold and the arguments on every path,
// in reverse order, including when core code throws etg::InternalFault):
//
//   constexpr const char* kStepParams[] = {"current", "stack", "heads", "output", "previous"};
//   constexpr FunctionDesc kStepInto{"step_into", "ImageProcessor", kStepParams, 4};
//
//   PyObject* step_into(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
//                       PyObject* kwnames) {
//     return guarded_entry([&]() -> PyObject* {
//       PyObject* slots[5];
//       if (!parse_fastcall(kStepInto, args, nargs, kwnames, slots)) return nullptr;
//       ObjectHold hold;
//       if (!hold.take_shared(object->borrow_flag)) return nullptr;
//       ArrayArg current;
//       if (!convert_input_array(slots[0], "current", ElementType::uint8, 4, current)) {
//         return nullptr;
//       }
//       ...
//       if (!raise_if_failed(validate_...(...))) return nullptr;
//       ConstBytes frames;
//       if (!current.bytes(frames)) return nullptr;
//       run_detached([&] { run_step_job(...); });
//       Py_RETURN_NONE;
//     });
//   }
//
// Constructors parse with parse_tuple_dict instead and take no hold.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <span>
#include <type_traits>
#include <utility>

#include "common/fault.h"
#include "common/result.h"
#include "module/py_ref.h"

namespace etg {

// The input of argument parsing. Parameters are all positional-or-keyword and
// the first `required` of them are required.
struct FunctionDesc {
  const char* name;        // "step_into", "__new__", "preprocess_into"
  const char* class_name;  // "ImageProcessor", or nullptr for a module function
  std::span<const char* const> params;
  size_t required;
};

// Fills slots[0 .. params.size()) with borrowed references, nullptr for an
// optional parameter not given. Returns false with the TypeError set.
bool parse_fastcall(const FunctionDesc& function, PyObject* const* args, Py_ssize_t nargs,
                    PyObject* kwnames, PyObject** slots);
// The same for a positional tuple and a keyword dictionary (either may be nullptr).
bool parse_tuple_dict(const FunctionDesc& function, PyObject* args, PyObject* kwargs,
                      PyObject** slots);

// A hold on an object's borrow_flag (0 free, n > 0 shared by n calls, -1
// exclusive), released when the holder goes.
class ObjectHold {
 public:
  ObjectHold() = default;
  ObjectHold(const ObjectHold&) = delete;
  ObjectHold& operator=(const ObjectHold&) = delete;
  ~ObjectHold() { release(); }

  // False with RuntimeError "Already mutably borrowed" when held exclusively.
  bool take_shared(std::atomic<int64_t>& flag);
  // False with RuntimeError "Already borrowed" when held at all.
  bool take_exclusive(std::atomic<int64_t>& flag);
  void release();

 private:
  std::atomic<int64_t>* flag_ = nullptr;
  bool exclusive_ = false;
};

// Each returns nullptr (or false) with the exception set, to be returned as is.
PyObject* raise_error(const Error& error);
// The internal-fault exception: SystemError with the fault's text.
PyObject* raise_internal_fault(const char* message);
// TypeError "'X' object is not an instance of 'target'" ("'None' is not an
// instance of 'target'" for None).
PyObject* raise_type_mismatch(PyObject* object, const char* target);

inline bool raise_if_failed(const Status& status) {
  if (status) return true;
  raise_error(status.error());
  return false;
}

// Adds "while processing '<name>'" to the pending exception through its
// add_note method.
void add_argument_note(const char* name);

// The pending exception, taken out of the thread state (empty when none), and
// its way back.
PyRef take_raised_exception();
void restore_raised_exception(PyRef exception);
// Makes cause the __cause__ (and __context__) of the pending exception.
void set_pending_cause(PyRef cause);

// Runs an entry's body; an internal fault (or any other C++ exception) that
// leaves it becomes the internal-fault exception after the body's holders have
// given everything back. Use it around every entry: no C++ exception may reach
// CPython's frames.
template <typename Body>
PyObject* guarded_entry(Body&& body) noexcept {
  try {
    return body();
  } catch (const InternalFault& fault) {
    return raise_internal_fault(fault.what());
  } catch (const std::exception& error) {
    return raise_internal_fault(error.what());
  } catch (...) {
    return raise_internal_fault("unknown internal fault");
  }
}

// Takes the interpreter lock back. When the interpreter has begun to exit,
// the thread never returns from here (CPython would end it by unwinding).
void reattach_thread(PyThreadState* state) noexcept;

// The interpreter lock is released for the section's lifetime. No Python
// object may be touched inside. Unwinding takes the lock back first.
class DetachedSection {
 public:
  DetachedSection() : state_(PyEval_SaveThread()) {}
  DetachedSection(const DetachedSection&) = delete;
  DetachedSection& operator=(const DetachedSection&) = delete;
  ~DetachedSection() { reattach_thread(state_); }

 private:
  PyThreadState* state_;
};

// Runs work with the interpreter lock released and returns its result.
template <typename Work>
decltype(auto) run_detached(Work&& work) {
  DetachedSection section;
  return std::forward<Work>(work)();
}

// The class getters' cache: builds the class with create() at the first call
// and keeps it in cell for the rest of the process. Returns a borrowed
// reference, or nullptr with RuntimeError "An error occurred while
// initializing class <name>" whose __cause__ is create()'s exception. cell
// is read and written only here, atomically, so first users on several
// threads all get the one class that was published.
PyObject* class_once(PyObject*& cell, const char* name, PyObject* (*create)());

}  // namespace etg
