#include "platform/tray.h"

namespace corvane::platform {

// Placeholder until the tray is built.
Result<void> create_tray(const std::string&, const std::vector<uint8_t>&,
                         const std::vector<TrayItem>&, TrayEventHandler) {
  return {};
}

bool set_tray_menu(const std::string&, const std::vector<TrayItem>&) { return false; }

}  // namespace corvane::platform
