/*
 * Joins a source position and a condition into the text that what() later returns, and throws it;
 * the path is cut after its last slash.
 */
#include "common/fault.h"

#include <cstring>

namespace etg {

namespace {

const char* base_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

InternalFault::InternalFault(const char* file, int line, const char* condition)
    : message_(std::string("internal fault at ") + base_name(file) + ":" + std::to_string(line) +
               ": " + condition) {}

void raise_internal_fault(const char* file, int line, const char* condition) {
  throw InternalFault(file, line, condition);
}

}  // namespace etg
