// The agent's start-up: the program entry, building and running the shell, and the setup
// step that wires the store, the watcher, the bridge, the tray and deep links together.
//
// Main thread only.
#pragma once

#include "common/result.h"

namespace corvane::platform {
class DeepLinks;
class Shell;
class Window;
struct WindowEvent;
}  // namespace corvane::platform

namespace corvane::lib {

// The program's entry: runs run_app; a fatal error that escapes it goes to standard error and
// ends the process with exit code 1.
[[noreturn]] void app_main();

// Builds the application context on its own thread, initialises the single-instance guard
// and deep links, and runs the shell until the tray's quit item ends the process. A second
// launch hands its arguments over and ends with exit code 0; a failed context build ends with
// exit code 101. Other failures are fatal errors.
[[noreturn]] void run_app();

// The setup step, run once when the shell's loop is ready and the window exists. Returns the
// error of the first step that failed; the steps before it stay done.
Result<void> setup_app(platform::Shell& shell, platform::DeepLinks& links);

// A close request hides the window instead; every other event is ignored.
void hide_on_close(platform::Window& window, platform::WindowEvent& event);

}  // namespace corvane::lib
