// The system clock as a Timestamp: signed 64-bit milliseconds since the Unix epoch (UTC),
// and saturating arithmetic on timestamps and durations. Safe from any thread.
#pragma once

#include <cstdint>
#include <limits>

namespace corvane {

using Timestamp = int64_t;

// The current time read from the system clock (not a monotonic clock: it follows the clock
// when it is set).
Timestamp now_ms();

// Saturating 64-bit arithmetic for timestamps and durations that come from the database: a
// result beyond the range gives the nearest end of it instead of wrapping round.
inline int64_t sat_add(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) {
    return b < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}
inline int64_t sat_sub(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_sub_overflow(a, b, &r)) {
    return b > 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return r;
}
inline int64_t sat_mul(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_mul_overflow(a, b, &r)) {
    return ((a < 0) != (b < 0)) ? std::numeric_limits<int64_t>::min()
                                : std::numeric_limits<int64_t>::max();
  }
  return r;
}

}  // namespace corvane
