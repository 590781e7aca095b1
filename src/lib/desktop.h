// The agent's answers to the desktop: the tray menu and its events, a later launch, and
// deep links. Main-thread functions are marked; the others may run on any thread and reach
// the window through AppHandle.
#pragma once

#include <cstdint>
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

// The id of the one tray icon.
inline constexpr char kTrayId[] = "main";

// The built-in tray image: a 128x128 RGBA PNG.
std::vector<uint8_t> tray_icon_png();

// The tray menu layout for the tracking flags: "open", "pause" (a check item, checked when
// `paused`), "disable", "quit" while tracking is enabled; "open", "enable", "quit" otherwise.
std::vector<TrayItem> tray_menu_items(bool tracking_enabled, bool paused);

// Main thread: rebuilds the tray menu from the registered Watcher's flags through
// app.set_tray_menu(). Failures are ignored; without a Watcher nothing happens.
void refresh_tray_menu(AppHandle& app, const StateRegistry& states);

// Main thread: one tray menu event. `id` is matched exactly against "open", "quit",
// "pause", "enable" and "disable"; any other id is ignored.
void on_tray_menu_event(AppHandle& app, const StateRegistry& states, const std::string& id);

// Any thread (the single-instance bus thread): a later launch's arguments (program path
// first) and working directory. Hands the arguments to `links` (which may deliver a deep
// link on this thread), then shows and focuses the window.
void on_second_instance(AppHandle& app, platform::DeepLinks& links,
                        const std::vector<std::string>& args, const std::string& cwd);

// Any thread: opened deep-link URLs. The first one, when every one parses as a URL, becomes
// the PendingDeepLink (replacing a waiting one), the window is shown and focused, and
// "desktop-auth" is emitted with the URL as a JSON string. Nothing happens for an empty
// list or one that does not parse.
void on_deep_link(AppHandle& app, const StateRegistry& states,
                  const std::vector<std::string>& urls);

// Setup, main thread: the tray icon "main" with its first menu and on_tray_menu_event as
// its handler. `app` and `states` must outlive the process's event loop (the tray keeps
// pointers to them). The error names what could not be built.
Result<void> setup_tray(AppHandle& app, const StateRegistry& states);

// Setup, main thread: registers the deep-link schemes with the desktop (the user's data
// directory from the environment, the running executable from /proc/self/exe), then
// on_deep_link as the listener of `links`. A link that `links` read from this process's
// own command line is delivered at once. `states` and `links` must outlive the process's
// event loop. The error is that of the registration.
Result<void> setup_deep_links(std::shared_ptr<AppHandle> app, const StateRegistry& states,
                              platform::DeepLinks& links);

}  // namespace corvane::lib
