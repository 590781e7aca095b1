// The commands that the web application calls, and the one entry point that routes a call
// to its command.
//
// dispatch_command may be called from any thread; the shell calls it on the main thread.
// Sixteen commands run there and then; generate_drafts and pending_activity are handed to
// the task runner and answer from its worker thread. A fatal store error inside a command
// rejects that call with the error's text and leaves the program running; so does a write
// that the store refuses in a command whose purpose is that write (set_tracking,
// set_bridge_key, draft_feedback, mark_drafts_pushed, purge_removed_drafts,
// mark_tracking_prompted), with the store's error text.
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
// A call that becomes a task takes `args` and `responder` with it (both are moved from).
bool dispatch_command(const std::string& name, InvokeArgs& args, Responder& responder,
                      const CommandEnv& env);

}  // namespace corvane
