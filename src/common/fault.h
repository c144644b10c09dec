// Internal faults: conditions that the entries' checks and the construction of
// the records exclude (an index or length out of range, a missing table entry,
// a zero divisor), or a caller rule that nothing tests before the work starts.
//
// How to use it: test the condition before the access it protects, and on
// failure call ETG_FAULT / ETG_ENSURE. That throws InternalFault, which unwinds
// out of the kernel before anything is read or written out of range. Worker
// pools carry the exception back to the thread that submitted the job, and the
// module layer turns it into a Python SystemError naming the condition after
// giving back the interpreter lock, the array borrows and the object hold.
// Expected errors (bad arguments, bad shapes) never use this: they travel as
// etg::Error values (result.h).
#pragma once

#include <exception>
#include <string>

namespace etg {

class InternalFault : public std::exception {
 public:
  InternalFault(const char* file, int line, const char* condition);
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

[[noreturn]] void raise_internal_fault(const char* file, int line, const char* condition);

}  // namespace etg

#define ETG_FAULT(message) ::etg::raise_internal_fault(__FILE__, __LINE__, message)

// Checks a condition that holds unless an invariant is broken. The text names
// the condition, so the message says what was violated.
#define ETG_ENSURE(condition)                                   \
  do {                                                          \
    if (__builtin_expect(!(condition), 0)) ETG_FAULT(#condition); \
  } while (0)
