// Result<T>: a value or an error text. The way every expected failure of this program is
// returned; a fatal failure is a FatalError (fatal.h) instead.
//
// A Result is a plain value type; it is not synchronised.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace corvane {

struct Error {
  std::string text;
};

// Builds an Error; `return err("text");` converts to any Result<T>.
inline Error err(std::string text) { return Error{std::move(text)}; }

template <typename T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}      // NOLINT: implicit by design
  Result(Error error) : v_(std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Precondition: ok().
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // Precondition: !ok().
  const std::string& error() const { return std::get<1>(v_).text; }

 private:
  std::variant<T, Error> v_;
};

// Result without a value: success, or an error text.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error error) : e_(std::move(error.text)) {}  // NOLINT
  bool ok() const { return !e_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *e_; }

 private:
  std::optional<std::string> e_;
};

}  // namespace corvane
