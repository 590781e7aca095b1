// The agent's answers to the desktop: the tray menu and its events, a later launch, and
// deep links. Main-thread functions are marked; the others may run on any thread and reach
// the window through AppHandle.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "common/result.h"
#include "common/states.h"

namespace corvane::platform {
class DeepLinks;
}

namespace corvane::lib {

// The tray menu layout for the tracking flags.
std::vector<TrayItem> tray_menu_items(bool tracking_enabled, bool paused);

// Rebuilds the tray menu from the registered Watcher's flags. Failures are ignored.
void refresh_tray_menu(AppHandle& app, const StateRegistry& states);

// Main thread: one tray menu event.
void on_tray_menu_event(AppHandle& app, const StateRegistry& states, const std::string& id);

// A later launch's arguments and working directory (bus thread).
void on_second_instance(AppHandle& app, platform::DeepLinks& links,
                        const std::vector<std::string>& args, const std::string& cwd);

// Opened deep-link URLs (any thread).
void on_deep_link(AppHandle& app, const StateRegistry& states,
                  const std::vector<std::string>& urls);

// Setup, main thread: the tray icon "main" with its first menu.
Result<void> setup_tray(AppHandle& app, const StateRegistry& states);

// Setup, main thread: registers the deep-link schemes with the desktop and on_deep_link as
// the listener.
Result<void> setup_deep_links(std::shared_ptr<AppHandle> app, const StateRegistry& states,
                              platform::DeepLinks& links);

}  // namespace corvane::lib
