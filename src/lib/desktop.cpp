#include "lib/desktop.h"

#include "platform/deep_link.h"

namespace corvane::lib {

// Placeholders until the tray and deep links are built.
std::vector<TrayItem> tray_menu_items(bool, bool) { return {}; }
void refresh_tray_menu(AppHandle&, const StateRegistry&) {}
void on_tray_menu_event(AppHandle&, const StateRegistry&, const std::string&) {}
void on_second_instance(AppHandle& app, platform::DeepLinks&, const std::vector<std::string>&,
                        const std::string&) {
  app.show_window();
  app.focus_window();
}
void on_deep_link(AppHandle&, const StateRegistry&, const std::vector<std::string>&) {}
Result<void> setup_tray(AppHandle&, const StateRegistry&) { return {}; }
Result<void> setup_deep_links(std::shared_ptr<AppHandle>, const StateRegistry&,
                              platform::DeepLinks&) {
  return {};
}

}  // namespace corvane::lib
