// Reading a tray menu the way a tray host does: the menu path that a StatusNotifierItem
// announces, and the top-level items of a com.canonical.dbusmenu layout.
#pragma once

#include <glib.h>

#include <string>
#include <vector>

namespace corvane::testing {

// One exported menu item as a tray host sees it.
struct MenuItem {
  int id = 0;
  std::string label;
  bool checkmark = false;
  bool checked = false;
  bool separator = false;
  bool enabled = true;
  bool visible = true;
  bool has_children = false;

  // "Label", "[ ] Label" or "[x] Label".
  std::string text() const {
    if (!checkmark) return label;
    return std::string(checked ? "[x] " : "[ ] ") + label;
  }
};

// The object path in a reply "(v)" to Properties.Get(StatusNotifierItem, "Menu"); takes the
// reply. Empty when there is no reply.
inline std::string take_menu_path(GVariant* reply) {
  if (reply == nullptr) return "";
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string path = g_variant_get_string(value, nullptr);
  g_variant_unref(value);
  g_variant_unref(reply);
  return path;
}

// The top-level items of a reply "(u(ia{sv}av))" to GetLayout; takes the reply.
inline std::vector<MenuItem> take_menu_items(GVariant* reply) {
  std::vector<MenuItem> items;
  if (reply == nullptr) return items;
  GVariant* root = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    MenuItem item;
    GVariant* props = nullptr;
    GVariant* grandchildren = nullptr;
    g_variant_get(child, "(i@a{sv}@av)", &item.id, &props, &grandchildren);
    const gchar* s = nullptr;
    if (g_variant_lookup(props, "label", "&s", &s)) item.label = s;
    if (g_variant_lookup(props, "toggle-type", "&s", &s))
      item.checkmark = std::string(s) == "checkmark";
    gint32 state = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) item.checked = state == 1;
    if (g_variant_lookup(props, "type", "&s", &s)) item.separator = std::string(s) == "separator";
    gboolean flag = TRUE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) item.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) item.visible = flag;
    if (g_variant_lookup(props, "children-display", "&s", &s)) item.has_children = true;
    item.has_children = item.has_children || g_variant_n_children(grandchildren) > 0;
    g_variant_unref(props);
    g_variant_unref(grandchildren);
    g_variant_unref(child);
    g_variant_unref(boxed);
    items.push_back(item);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return items;
}

}  // namespace corvane::testing
