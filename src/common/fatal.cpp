#include "common/fatal.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace corvane {

FatalError::FatalError(std::string message, std::string detail)
    : std::runtime_error(detail.empty() ? message : message + ": " + detail),
      message_(std::move(message)),
      detail_(std::move(detail)) {}

void fatal(std::string message, std::string detail) {
  throw FatalError(std::move(message), std::move(detail));
}

std::string fatal_text(const FatalError& e) { return e.what(); }

bool run_guarded(const std::function<void()>& body) noexcept {
  try {
    body();
    return true;
  } catch (const FatalError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    std::fflush(stderr);
    return false;
  }
}

std::string errno_text(int errnum) {
  char buf[256];
  // GNU strerror_r returns the message, which may or may not live in buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return std::string(text) + " (os error " + std::to_string(errnum) + ")";
}

}  // namespace corvane
