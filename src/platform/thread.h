// Threads with a chosen stack size. Safe from any thread.
#pragma once

#include <cstddef>
#include <functional>

#include "common/result.h"

namespace corvane::platform {

// Runs `body` on a new thread with `stack_bytes` of stack and waits for it to end. The error
// is the system's text when the thread cannot be created. `body` must not throw.
Result<void> run_joined_thread(size_t stack_bytes, const std::function<void()>& body);

}  // namespace corvane::platform
