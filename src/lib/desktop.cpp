#include "lib/desktop.h"

#include <filesystem>
#include <system_error>

#include "common/json.h"
#include "common/paths.h"
#include "platform/deep_link.h"
#include "platform/tray.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace corvane::lib {

namespace {

const uint8_t kTrayIconPng[] = {
#include "lib/tray_icon.inc"
};

void show_and_focus(AppHandle& app) {
  app.show_window();
  app.focus_window();
}

void set_tracking(AppHandle& app, const StateRegistry& states, bool enabled) {
  if (auto store = states.get<Store>()) {
    store->set_setting("trackingEnabled", enabled ? "1" : "0");
    store->set_setting("trackingPrompted", "1");
  }
  if (auto watcher = states.get<Watcher>()) {
    watcher->tracking_enabled.store(enabled);
    if (enabled) watcher->paused.store(false);
  }
  refresh_tray_menu(app, states);
}

}  // namespace

std::vector<uint8_t> tray_icon_png() {
  return std::vector<uint8_t>(std::begin(kTrayIconPng), std::end(kTrayIconPng));
}

std::vector<TrayItem> tray_menu_items(bool tracking_enabled, bool paused) {
  if (tracking_enabled) {
    return {{"open", "Open Corvane"},
            {"pause", "Pause tracking", true, paused},
            {"disable", "Disable tracking"},
            {"quit", "Quit"}};
  }
  return {{"open", "Open Corvane"}, {"enable", "Enable tracking"}, {"quit", "Quit"}};
}

void refresh_tray_menu(AppHandle& app, const StateRegistry& states) {
  auto watcher = states.get<Watcher>();
  if (!watcher) return;
  bool tracking_enabled = watcher->tracking_enabled.load();
  bool paused = watcher->paused.load();
  app.set_tray_menu(tray_menu_items(tracking_enabled, paused));
}

void on_tray_menu_event(AppHandle& app, const StateRegistry& states, const std::string& id) {
  if (id == "open") {
    show_and_focus(app);
  } else if (id == "quit") {
    app.exit(0);
  } else if (id == "pause") {
    if (auto watcher = states.get<Watcher>()) {
      // A load and a store, not one atomic toggle: every writer of the flag runs on the
      // main thread.
      watcher->paused.store(!watcher->paused.load());
    }
    refresh_tray_menu(app, states);
  } else if (id == "enable") {
    set_tracking(app, states, true);
  } else if (id == "disable") {
    set_tracking(app, states, false);
  }
}

void on_second_instance(AppHandle& app, platform::DeepLinks& links,
                        const std::vector<std::string>& args, const std::string& cwd) {
  // A deep link among the arguments reaches on_deep_link here, on this thread.
  links.handle_args(args);
  show_and_focus(app);
}

void on_deep_link(AppHandle& app, const StateRegistry& states,
                  const std::vector<std::string>& urls) {
  if (urls.empty()) return;
  std::optional<std::string> first;
  for (const std::string& url : urls) {
    std::optional<std::string> parsed = platform::parse_url(url);
    if (!parsed) return;
    if (!first) first = std::move(parsed);
  }
  if (auto pending = states.get<PendingDeepLink>()) pending->replace(*first);
  show_and_focus(app);
  app.emit_event("desktop-auth", json::quote(*first));
}

Result<void> setup_tray(AppHandle& app, const StateRegistry& states) {
  auto watcher = states.get<Watcher>();
  bool tracking_enabled = watcher && watcher->tracking_enabled.load();
  bool paused = watcher && watcher->paused.load();
  AppHandle* handle = &app;
  const StateRegistry* registry = &states;
  return platform::create_tray(kTrayId, tray_icon_png(), tray_menu_items(tracking_enabled, paused),
                               [handle, registry](const std::string& item_id) {
                                 on_tray_menu_event(*handle, *registry, item_id);
                               });
}

Result<void> setup_deep_links(std::shared_ptr<AppHandle> app, const StateRegistry& states,
                              platform::DeepLinks& links) {
  Result<std::filesystem::path> data_dir = user_data_dir_from_env();
  if (!data_dir) return err(data_dir.error());
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return err("the running executable could not be found: " + ec.message());
  if (auto registered = links.register_schemes(*data_dir, exe); !registered) return registered;

  // A link given to this first launch was read before any listener existed; the replay
  // hands it on now, as if a later launch had brought it.
  const StateRegistry* registry = &states;
  links.listen([app, registry](
                   const std::vector<std::string>& urls) { on_deep_link(*app, *registry, urls); },
               /*replay_current=*/true);
  return {};
}

}  // namespace corvane::lib
