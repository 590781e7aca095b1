// Starting a desktop helper program without waiting for it. Safe from any thread.
#pragma once

#include <string>
#include <vector>

namespace corvane {

// Starts `argv` (argv[0] looked up on PATH, no shell) with its standard streams on
// /dev/null and no other inherited descriptor, and returns at once. A background thread reaps the
// process when it ends, so that no zombie is left. Returns false when the program could not be
// started.
bool open_detached(const std::vector<std::string>& argv);

}  // namespace corvane
