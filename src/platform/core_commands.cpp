// The shell's own commands. The event commands, the read-only app, window and webview
// queries and the window's maximize toggle answer; every other command of the core groups is
// refused with a text that says this shell does not support it.
#include <gtk/gtk.h>

#include <string>
#include <string_view>

#include "common/identity.h"
#include "common/json.h"
#include "platform/shell_core.h"

namespace corvane::platform {

namespace {

constexpr char kShellVersion[] = "0.1.0";

using json::Out;

void resolve(Responder& r, const Out& value) { r.resolve(json::write(value)); }

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '/' || c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The string member `key` of `args`, or absent.
std::optional<std::string> string_arg(const json::Value& args, std::string_view key) {
  const json::Value* v = args.find(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->as_string();
}

Out point(int x, int y) {
  Out o = Out::object();
  o["x"] = x;
  o["y"] = y;
  return o;
}

Out size(int w, int h) {
  Out o = Out::object();
  o["width"] = w;
  o["height"] = h;
  return o;
}

Out monitor_json(GdkMonitor* m) {
  if (m == nullptr) return nullptr;
  int scale = gdk_monitor_get_scale_factor(m);
  GdkRectangle g, work;
  gdk_monitor_get_geometry(m, &g);
  gdk_monitor_get_workarea(m, &work);
  Out o = Out::object();
  const char* model = gdk_monitor_get_model(m);
  o["name"] = model ? Out(model) : Out(nullptr);
  o["size"] = size(g.width * scale, g.height * scale);
  o["position"] = point(g.x * scale, g.y * scale);
  Out area = Out::object();
  area["position"] = point(work.x * scale, work.y * scale);
  area["size"] = size(work.width * scale, work.height * scale);
  o["workArea"] = area;
  o["scaleFactor"] = static_cast<double>(scale);
  return o;
}

// The dark variant is asked for by the setting, by a theme named "...-dark", or by
// GTK_THEME naming the ":dark" variant.
bool prefers_dark() {
  gboolean dark = FALSE;
  gchar* theme = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark,
               "gtk-theme-name", &theme, nullptr);
  std::string name = theme ? theme : "";
  g_free(theme);
  const char* env = g_getenv("GTK_THEME");
  std::string forced = env ? env : "";
  auto ends_with = [](const std::string& s, std::string_view tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
  };
  return dark || ends_with(name, "-dark") || ends_with(forced, ":dark");
}

GdkWindowState window_state(GtkWidget* w) {
  GdkWindow* gdk = gtk_widget_get_window(w);
  return gdk ? gdk_window_get_state(gdk) : static_cast<GdkWindowState>(0);
}

bool run_app_query(const std::string& cmd, Responder& r) {
  if (cmd == "name") {
    resolve(r, kProductName);
  } else if (cmd == "version") {
    resolve(r, kVersion);
  } else if (cmd == "identifier") {
    resolve(r, kIdentifier);
  } else if (cmd == "shell_version") {
    resolve(r, kShellVersion);
  } else if (cmd == "bundle_type") {
    resolve(r, nullptr);  // not run from a package bundle this shell knows
  } else if (cmd == "supports_multiple_windows") {
    resolve(r, false);
  } else {
    return false;
  }
  return true;
}

bool run_event_command(ShellCore& core, const std::string& cmd, const json::Value& args,
                       const std::string& document, Responder& r) {
  if (cmd != "emit" && cmd != "emit_to" && cmd != "listen" && cmd != "unlisten") return false;
  std::optional<std::string> event = string_arg(args, "event");
  if (!event || !valid_event_name(*event)) {
    r.reject_text("invalid event name");
    return true;
  }
  if (cmd == "listen") {
    core.add_listening_document(document);
    resolve(r, core.next_listener_id++);
  } else if (cmd == "unlisten") {
    resolve(r, nullptr);
  } else {
    // The window "main" is the only target there is: emit and emit_to both reach its page.
    const json::Value* payload = args.find("payload");
    core.emit_to_page(*event, payload ? payload->dump() : "null");
    resolve(r, nullptr);
  }
  return true;
}

bool run_window_command(ShellCore& core, const std::string& cmd, const json::Value& args,
                        Responder& r) {
  static const std::string_view kQueries[] = {"get_all_windows",
                                              "title",
                                              "theme",
                                              "inner_position",
                                              "outer_position",
                                              "inner_size",
                                              "outer_size",
                                              "scale_factor",
                                              "current_monitor",
                                              "primary_monitor",
                                              "available_monitors",
                                              "monitor_from_point",
                                              "cursor_position",
                                              "is_always_on_top",
                                              "is_closable",
                                              "is_decorated",
                                              "is_enabled",
                                              "is_focused",
                                              "is_fullscreen",
                                              "is_maximizable",
                                              "is_maximized",
                                              "is_minimizable",
                                              "is_minimized",
                                              "is_resizable",
                                              "is_visible"};
  bool known = cmd == "toggle_maximize";
  for (std::string_view q : kQueries) known = known || q == cmd;
  if (!known) return false;

  if (cmd == "get_all_windows") {
    Out list = Out::array();
    if (core.window->widget) list.push_back(core.window->label());
    resolve(r, list);
    return true;
  }
  std::optional<std::string> label = string_arg(args, "label");
  if ((label && *label != core.window->label()) || core.window->widget == nullptr) {
    r.reject_text("window not found");
    return true;
  }
  GtkWidget* w = core.window->widget;
  GtkWindow* win = GTK_WINDOW(w);
  GdkWindow* gdk = gtk_widget_get_window(w);
  GdkDisplay* display = gtk_widget_get_display(w);
  const int scale = gtk_widget_get_scale_factor(w);
  GdkWindowState state = window_state(w);

  if (cmd == "toggle_maximize") {
    // The window manager carries it out; the state that the queries report follows once it
    // has.
    if (gtk_window_is_maximized(win)) {
      gtk_window_unmaximize(win);
    } else {
      gtk_window_maximize(win);
    }
    resolve(r, nullptr);
  } else if (cmd == "title") {
    const char* t = gtk_window_get_title(win);
    resolve(r, t ? t : "");
  } else if (cmd == "theme") {
    resolve(r, prefers_dark() ? "dark" : "light");
  } else if (cmd == "inner_position" || cmd == "outer_position") {
    int x = 0, y = 0;
    if (gdk && cmd == "inner_position") {
      gdk_window_get_origin(gdk, &x, &y);
    } else if (gdk) {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      x = frame.x;
      y = frame.y;
    }
    resolve(r, point(x * scale, y * scale));
  } else if (cmd == "inner_size" || cmd == "outer_size") {
    int width = gtk_widget_get_allocated_width(w), height = gtk_widget_get_allocated_height(w);
    if (gdk && cmd == "outer_size") {
      GdkRectangle frame;
      gdk_window_get_frame_extents(gdk, &frame);
      width = frame.width;
      height = frame.height;
    }
    resolve(r, size(width * scale, height * scale));
  } else if (cmd == "scale_factor") {
    resolve(r, static_cast<double>(scale));
  } else if (cmd == "current_monitor") {
    resolve(r, gdk ? monitor_json(gdk_display_get_monitor_at_window(display, gdk)) : Out(nullptr));
  } else if (cmd == "primary_monitor") {
    GdkMonitor* m = gdk_display_get_primary_monitor(display);
    if (m == nullptr && gdk_display_get_n_monitors(display) > 0) {
      m = gdk_display_get_monitor(display, 0);
    }
    resolve(r, monitor_json(m));
  } else if (cmd == "available_monitors") {
    Out list = Out::array();
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
      list.push_back(monitor_json(gdk_display_get_monitor(display, i)));
    }
    resolve(r, list);
  } else if (cmd == "monitor_from_point") {
    const json::Value* x = args.find("x");
    const json::Value* y = args.find("y");
    if (x == nullptr || y == nullptr || !x->is_number() || !y->is_number()) {
      r.reject_text("monitor_from_point needs the numbers x and y");
      return true;
    }
    auto coord = [&](const json::Value& v) {
      double d = v.kind() == json::Value::Kind::kFloat  ? v.as_float()
                 : v.kind() == json::Value::Kind::kUInt ? static_cast<double>(v.as_uint())
                                                        : static_cast<double>(v.as_int());
      return static_cast<int>(d / scale);
    };
    int px = coord(*x), py = coord(*y);
    GdkMonitor* found = nullptr;
    for (int i = 0; i < gdk_display_get_n_monitors(display) && !found; ++i) {
      GdkMonitor* m = gdk_display_get_monitor(display, i);
      GdkRectangle g;
      gdk_monitor_get_geometry(m, &g);
      if (px >= g.x && px < g.x + g.width && py >= g.y && py < g.y + g.height) found = m;
    }
    resolve(r, monitor_json(found));
  } else if (cmd == "cursor_position") {
    int x = 0, y = 0;
    if (GdkSeat* seat = gdk_display_get_default_seat(display)) {
      if (GdkDevice* pointer = gdk_seat_get_pointer(seat)) {
        gdk_device_get_position(pointer, nullptr, &x, &y);
      }
    }
    resolve(r, point(x * scale, y * scale));
  } else if (cmd == "is_always_on_top") {
    resolve(r, (state & GDK_WINDOW_STATE_ABOVE) != 0);
  } else if (cmd == "is_closable") {
    resolve(r, gtk_window_get_deletable(win) != FALSE);
  } else if (cmd == "is_decorated") {
    resolve(r, gtk_window_get_decorated(win) != FALSE);
  } else if (cmd == "is_enabled") {
    resolve(r, gtk_widget_is_sensitive(w) != FALSE);
  } else if (cmd == "is_focused") {
    resolve(r, gtk_window_has_toplevel_focus(win) != FALSE);
  } else if (cmd == "is_fullscreen") {
    resolve(r, (state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
  } else if (cmd == "is_maximizable") {
    resolve(r, gtk_window_get_resizable(win) != FALSE);
  } else if (cmd == "is_maximized") {
    resolve(r, gtk_window_is_maximized(win) != FALSE);
  } else if (cmd == "is_minimizable") {
    resolve(r, true);
  } else if (cmd == "is_minimized") {
    resolve(r, (state & GDK_WINDOW_STATE_ICONIFIED) != 0);
  } else if (cmd == "is_resizable") {
    resolve(r, gtk_window_get_resizable(win) != FALSE);
  } else if (cmd == "is_visible") {
    resolve(r, gtk_widget_get_visible(w) != FALSE);
  }
  return true;
}

bool run_webview_query(ShellCore& core, const std::string& cmd, Responder& r) {
  if (cmd == "get_all_webviews") {
    Out list = Out::array();
    if (core.view) {
      Out v = Out::object();
      v["label"] = core.window->label();
      v["windowLabel"] = core.window->label();
      list.push_back(v);
    }
    resolve(r, list);
    return true;
  }
  if (cmd != "webview_position" && cmd != "webview_size") return false;
  if (core.view == nullptr) {
    r.reject_text("webview not found");
    return true;
  }
  GtkWidget* v = GTK_WIDGET(core.view);
  GtkAllocation a;
  gtk_widget_get_allocation(v, &a);
  const int scale = gtk_widget_get_scale_factor(v);
  if (cmd == "webview_position") {
    resolve(r, point(a.x * scale, a.y * scale));
  } else {
    resolve(r, size(a.width * scale, a.height * scale));
  }
  return true;
}

}  // namespace

bool run_core_command(ShellCore& core, const std::string& name, const json::Value& args,
                      const std::string& document, Responder& responder) {
  constexpr std::string_view kPrefix = "shell.";
  if (name.rfind(kPrefix, 0) != 0) return false;
  std::string rest = name.substr(kPrefix.size());
  size_t dot = rest.find('.');
  if (dot == std::string::npos) return false;
  std::string group = rest.substr(0, dot);
  std::string cmd = rest.substr(dot + 1);

  bool handled = false;
  if (group == "app") {
    handled = run_app_query(cmd, responder);
  } else if (group == "event") {
    handled = run_event_command(core, cmd, args, document, responder);
  } else if (group == "window") {
    handled = run_window_command(core, cmd, args, responder);
  } else if (group == "webview") {
    handled = run_webview_query(core, cmd, responder);
  }
  if (!handled) responder.reject_text(name + " is not supported by this shell");
  return true;
}

}  // namespace corvane::platform
