// Shell: our web-view application shell on GTK 3 and WebKitGTK 4.1. It owns the main loop,
// the registry of shared states, the task pool, and the one window with its web view, the
// built-in asset scheme and the page bridge window.__CORVANE__ with its permission check.
//
// Build a Shell on the main thread, configure it (setup step, window-event handlers, command
// handler), then call run() there. handle() is usable from any thread at any time; its calls
// are carried to the main thread (asked from another thread before run() reaches the main
// loop, during setup say, they wait for the loop). Everything else is main-thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/app_handle.h"
#include "common/ipc.h"
#include "common/result.h"
#include "common/states.h"
#include "platform/app_context.h"

namespace corvane::platform {

class TaskPool;
struct ShellCore;

// A window of the shell, as window-event handlers see it. Main thread only.
class Window {
 public:
  virtual ~Window() = default;
  virtual const std::string& label() const = 0;
  // Hides the window; false when it is gone.
  virtual bool hide() = 0;
};

struct WindowEvent {
  enum class Kind { kCloseRequested, kFocused, kUnfocused, kDestroyed };
  Kind kind;
  // For kCloseRequested: keep the window open.
  void prevent_close() { close_prevented = true; }
  bool close_prevented = false;
};

class Shell {
 public:
  // Runs once on the main thread when the loop is ready and the window exists. An error ends
  // run() with that error.
  using SetupFn = std::function<Result<void>(Shell&)>;
  // One allowed page call. Returns false when the name is not a command, leaving the
  // responder unused; the shell then rejects the call with "Command <name> not found".
  using CommandHandler =
      std::function<bool(const std::string& name, InvokeArgs& args, Responder& responder)>;
  using WindowEventHandler = std::function<void(Window& window, WindowEvent& event)>;

  Shell();
  ~Shell();
  Shell(const Shell&) = delete;
  Shell& operator=(const Shell&) = delete;

  void set_setup(SetupFn setup);
  void add_window_event_handler(WindowEventHandler handler);
  void set_command_handler(CommandHandler handler);
  // What AppHandle::refresh_tray_menu runs, on the main thread.
  void set_refresh_tray_menu(std::function<void()> refresh);

  // Initialises GTK, creates the window from `context`, runs the setup step and then the main
  // loop. Returns the exit code given to AppHandle::exit, or the error: "cannot open
  // display" or "error encountered during setup hook: <the setup step's error>".
  Result<int> run(AppContext context);
  // Whether the error of run() came from the setup step.
  bool setup_failed() const;

  StateRegistry& states();
  std::shared_ptr<AppHandle> handle();
  TaskRunner& tasks();

 private:
  std::shared_ptr<ShellCore> core_;
};

}  // namespace corvane::platform
