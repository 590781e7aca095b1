// The system clock as a Timestamp: signed 64-bit milliseconds since the Unix epoch (UTC).
// Safe from any thread.
#pragma once

#include <cstdint>

namespace corvane {

using Timestamp = int64_t;

// The current time read from the system clock (not a monotonic clock: it follows the clock
// when it is set).
Timestamp now_ms();

}  // namespace corvane
