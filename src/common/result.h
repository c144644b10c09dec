// Expected errors travel as values; the module layer raises them as the
// Python exception their kind names, with exactly their message.
#pragma once

#include <string>
#include <utility>
#include <variant>

namespace etg {

enum class ErrorKind { value_error, type_error, runtime_error, index_error, overflow_error };

struct Error {
  ErrorKind kind;
  std::string message;

  static Error value(std::string text) { return {ErrorKind::value_error, std::move(text)}; }
  static Error type(std::string text) { return {ErrorKind::type_error, std::move(text)}; }
  static Error runtime(std::string text) { return {ErrorKind::runtime_error, std::move(text)}; }
  static Error index(std::string text) { return {ErrorKind::index_error, std::move(text)}; }
};

// Either a T or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(state_); }
  const T& value() const { return std::get<0>(state_); }
  T take() { return std::move(std::get<0>(state_)); }
  const Error& error() const { return std::get<1>(state_); }

 private:
  std::variant<T, Error> state_;
};

// An operation that returns nothing on success. Default-constructed = success.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)), failed_(true) {}
  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return error_; }

 private:
  Error error_{};
  bool failed_ = false;
};

}  // namespace etg
