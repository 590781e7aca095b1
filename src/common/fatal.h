// Fatal errors: failures that no part of the program handles (a database that refuses the
// program's own fixed statements, a thread that cannot be created). They are thrown as
// FatalError and caught only at the top of a thread or task, where the message and the
// underlying error go to standard error and that thread or task ends.
//
// FatalError is immutable after construction and safe to share between threads.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>

namespace corvane {

class FatalError : public std::runtime_error {
 public:
  // `message` names what failed ("prepare spans query"); `detail` is the underlying error.
  FatalError(std::string message, std::string detail);

  const std::string& message() const { return message_; }
  const std::string& detail() const { return detail_; }

 private:
  std::string message_;
  std::string detail_;
};

// Throws FatalError(message, detail).
[[noreturn]] void fatal(std::string message, std::string detail);

// The text written to standard error for `e`: "<message>: <detail>" (the message alone when
// the detail is empty).
std::string fatal_text(const FatalError& e);

// Runs `body`; a FatalError that escapes it is written to standard error and swallowed, so
// the calling thread or task ends its work while the rest of the program runs on.
// Returns false when a FatalError was caught.
bool run_guarded(const std::function<void()>& body) noexcept;

// The text of an errno value ("No such file or directory (os error 2)").
std::string errno_text(int errnum);

}  // namespace corvane
