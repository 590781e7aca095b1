// Tray icons on libayatana-appindicator3, found by id. The menu is exported over D-Bus
// (com.canonical.dbusmenu), so it works with any StatusNotifier host and can be read and
// clicked without one.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.h"
#include "common/result.h"

namespace corvane::platform {

// Called on the main thread with the id of the chosen item.
using TrayEventHandler = std::function<void(const std::string& item_id)>;

// Builds the tray icon `id` from a PNG image (decoded here) with a menu of `items`, in
// order, without separators. The icon lives until the process ends. The error says whether
// the image, an item, the menu or the icon failed.
Result<void> create_tray(const std::string& id, const std::vector<uint8_t>& png,
                         const std::vector<TrayItem>& items, TrayEventHandler on_event);

// Writes the tray image `png` for the icon `id` as "corvane-desktop/tray-<id>.png" in the
// runtime folder `runtime_dir` ($XDG_RUNTIME_DIR), or in `cache_dir` when the runtime folder
// is absent, not an absolute path, or cannot hold it. Returns the file, or an error naming every
// folder tried.
Result<std::filesystem::path> write_tray_image(const std::string& id,
                                               const std::vector<uint8_t>& png,
                                               const std::optional<std::string>& runtime_dir,
                                               const std::filesystem::path& cache_dir);

// Replaces the menu of the tray icon `id`. False when there is no such icon or the menu
// could not be built; the icon then keeps its menu.
bool set_tray_menu(const std::string& id, const std::vector<TrayItem>& items);

}  // namespace corvane::platform
