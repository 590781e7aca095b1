// The clock that the command bodies read: now_ms, unless a test has put another in its
// place. Safe from any thread.
#pragma once

#include "common/clock.h"

namespace corvane {

// The current time for a command body.
Timestamp command_now();

// Makes command_now() call `now`; nullptr restores now_ms.
void set_command_clock(Timestamp (*now)());

}  // namespace corvane
