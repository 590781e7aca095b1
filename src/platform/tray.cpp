#include "platform/tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>

#include "common/fatal.h"
#include "common/gerror_text.h"
#include "common/identity.h"
#include "common/paths.h"

namespace corvane::platform {

namespace {

struct Tray {
  std::string id;
  AppIndicator* indicator = nullptr;
  GtkWidget* menu = nullptr;
  TrayEventHandler on_event;
};

// Trays live until the process ends; only the main thread touches this map.
std::map<std::string, std::unique_ptr<Tray>>& trays() {
  static auto* map = new std::map<std::string, std::unique_ptr<Tray>>();
  return *map;
}

struct PendingEvent {
  Tray* tray;
  std::string item_id;
};

gboolean deliver_event(gpointer data) {
  std::unique_ptr<PendingEvent> event(static_cast<PendingEvent*>(data));
  // A fatal error in the handler ends this event, not the main loop.
  if (event->tray->on_event) run_guarded([&] { event->tray->on_event(event->item_id); });
  return G_SOURCE_REMOVE;
}

// The handler usually replaces the menu, so it runs after the item's signal emission has
// finished rather than inside it, when the old menu can be released safely. Idle sources of
// one priority run in the order they were added, so events keep their order.
void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* event = static_cast<PendingEvent*>(data);
  g_idle_add(deliver_event, new PendingEvent{event->tray, event->item_id});
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<PendingEvent*>(data); }

Result<GtkWidget*> build_menu(Tray* tray, const std::vector<TrayItem>& items) {
  GtkWidget* menu = gtk_menu_new();
  if (menu == nullptr) return err("tray menu could not be created");
  for (const TrayItem& item : items) {
    GtkWidget* widget = item.check ? gtk_check_menu_item_new_with_label(item.text.c_str())
                                   : gtk_menu_item_new_with_label(item.text.c_str());
    if (widget == nullptr) {
      gtk_widget_destroy(menu);
      return err("tray menu item \"" + item.id + "\" could not be created");
    }
    // Set before the handler is connected, so that the initial state is no event.
    if (item.check) {
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), item.checked ? TRUE : FALSE);
    }
    g_signal_connect_data(widget, "activate", G_CALLBACK(on_item_activate),
                          new PendingEvent{tray, item.id}, free_item_data, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
    gtk_widget_show(widget);
  }
  gtk_widget_show(menu);
  return menu;
}

Result<void> decode_png(const std::vector<uint8_t>& png) {
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
  if (loader == nullptr) return err("tray image: no PNG loader");
  GError* error = nullptr;
  bool ok = gdk_pixbuf_loader_write(loader, png.data(), png.size(), &error) &&
            gdk_pixbuf_loader_close(loader, &error);
  if (!ok) {
    gdk_pixbuf_loader_close(loader, nullptr);
    g_object_unref(loader);
    return err("tray image could not be decoded: " + take_gerror_text(error));
  }
  bool has_image = gdk_pixbuf_loader_get_pixbuf(loader) != nullptr;
  g_object_unref(loader);
  if (!has_image) return err("tray image could not be decoded: no image");
  return {};
}

}  // namespace

Result<std::filesystem::path> write_tray_image(const std::string& id,
                                               const std::vector<uint8_t>& png,
                                               const std::optional<std::string>& runtime_dir,
                                               const std::filesystem::path& cache_dir) {
  const std::string name = "tray-" + id + ".png";
  std::vector<std::filesystem::path> folders;
  if (auto runtime = xdg_base_dir(runtime_dir ? runtime_dir->c_str() : nullptr)) {
    folders.push_back(*runtime / kExecutableName);
  }
  folders.push_back(cache_dir / kExecutableName);
  std::string problems;
  for (const std::filesystem::path& dir : folders) {
    if (!problems.empty()) problems += "; ";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) {
      problems += dir.string() + " could not be created";
      continue;
    }
    const std::filesystem::path file = dir / name;
    GError* error = nullptr;
    if (g_file_set_contents(file.c_str(), reinterpret_cast<const gchar*>(png.data()),
                            static_cast<gssize>(png.size()), &error)) {
      return file;
    }
    problems += file.string() + ": " + take_gerror_text(error);
  }
  return err("tray image could not be written: " + problems);
}

Result<void> create_tray(const std::string& id, const std::vector<uint8_t>& png,
                         const std::vector<TrayItem>& items, TrayEventHandler on_event) {
  if (trays().count(id) != 0) return err("tray icon \"" + id + "\" exists already");
  if (auto decoded = decode_png(png); !decoded) return decoded;
  // The indicator takes its image by file name.
  const char* runtime = g_getenv("XDG_RUNTIME_DIR");
  Result<std::filesystem::path> icon =
      write_tray_image(id, png, runtime ? std::optional<std::string>(runtime) : std::nullopt,
                       g_get_user_cache_dir());
  if (!icon) return err(icon.error());

  auto tray = std::make_unique<Tray>();
  tray->id = id;
  tray->on_event = std::move(on_event);
  Result<GtkWidget*> menu = build_menu(tray.get(), items);
  if (!menu) return err(menu.error());

  // The icon has no title. The indicator exports the application's name in place of an
  // empty one, and that name is the program's file name until one is set; so the name is
  // set, once, to the empty text. Nothing else of this program shows it.
  static bool named = false;
  if (!named) {
    g_set_application_name("");
    named = true;
  }
  tray->indicator =
      app_indicator_new(id.c_str(), icon->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (tray->indicator == nullptr) {
    gtk_widget_destroy(*menu);
    return err("tray icon \"" + id + "\" could not be created");
  }
  tray->menu = *menu;
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  trays().emplace(id, std::move(tray));
  return {};
}

bool set_tray_menu(const std::string& id, const std::vector<TrayItem>& items) {
  auto it = trays().find(id);
  if (it == trays().end()) return false;
  Tray* tray = it->second.get();
  Result<GtkWidget*> menu = build_menu(tray, items);
  if (!menu) return false;
  // The indicator owns its menu and releases the old one.
  tray->menu = *menu;
  app_indicator_set_menu(tray->indicator, GTK_MENU(tray->menu));
  return true;
}

}  // namespace corvane::platform
