// The commands that the web application calls, and the one entry point that routes a call
// to its command.
#pragma once

#include <memory>
#include <string>

#include "common/app_handle.h"
#include "common/ipc.h"
#include "common/states.h"

namespace corvane {

// What a command may use besides its arguments.
struct CommandEnv {
  const StateRegistry& states;     // Store, Watcher, BridgeState, PendingDeepLink
  std::shared_ptr<AppHandle> app;  // window and tray operations
  TaskRunner& tasks;               // where generate_drafts and pending_activity run
};

// Handles one call. Returns false, leaving `responder` unused, when `name` is none of the
// eighteen commands; otherwise the responder is used (now or by a task) exactly once.
bool dispatch_command(const std::string& name, InvokeArgs& args, Responder& responder,
                      const CommandEnv& env);

}  // namespace corvane
