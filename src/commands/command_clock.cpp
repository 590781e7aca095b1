#include "commands/command_clock.h"

#include <atomic>

namespace corvane {
namespace {
std::atomic<Timestamp (*)()> clock_override{nullptr};
}  // namespace

Timestamp command_now() {
  Timestamp (*now)() = clock_override.load();
  return now != nullptr ? now() : now_ms();
}

void set_command_clock(Timestamp (*now)()) { clock_override.store(now); }

}  // namespace corvane
