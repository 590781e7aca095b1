// Loaded into corvane-desktop with LD_PRELOAD: wraps the GTK, GDK, WebKit and indicator
// entry points that the agent calls and notes, in the file named by
// CORVANE_THREAD_PROBE_REPORT, the first call of each on the process's main thread
// ("main <name>") and every call on any other thread ("off <name> <thread id>"). Each wrapper
// then calls the real function, found with dlsym(RTLD_NEXT).
//
// The agent's children (web processes, desktop tools) run without the probe: it removes
// itself from the environment when it loads.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace {

int report_fd = -1;

__attribute__((constructor)) void open_report() {
  const char* path = std::getenv("CORVANE_THREAD_PROBE_REPORT");
  if (path == nullptr) return;
  report_fd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  unsetenv("CORVANE_THREAD_PROBE_REPORT");
  unsetenv("LD_PRELOAD");
}

void note(const char* name, std::atomic<bool>& seen_on_main) {
  if (report_fd < 0) return;
  const long tid = syscall(SYS_gettid);
  char line[200];
  int n = 0;
  if (tid == getpid()) {
    if (seen_on_main.exchange(true)) return;
    n = std::snprintf(line, sizeof(line), "main %s\n", name);
  } else {
    n = std::snprintf(line, sizeof(line), "off %s %ld\n", name, tid);
  }
  // One write per line on an O_APPEND descriptor: lines of different threads never mix.
  if (n > 0) (void)!write(report_fd, line, static_cast<size_t>(n));
}

template <typename F>
F next_definition(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

#define PROBE(ret, name, params, args)                              \
  extern "C" ret name params {                                      \
    static std::atomic<bool> seen_on_main{false};                   \
    note(#name, seen_on_main);                                      \
    static const auto real = next_definition<ret(*) params>(#name); \
    return real args;                                               \
  }

PROBE(gboolean, gtk_init_check, (int* argc, char*** argv), (argc, argv))
PROBE(void, gtk_main, (void), ())
PROBE(void, gtk_main_quit, (void), ())
PROBE(GtkWidget*, gtk_window_new, (GtkWindowType type), (type))
PROBE(void, gtk_container_add, (GtkContainer * container, GtkWidget* widget), (container, widget))
PROBE(void, gtk_widget_show, (GtkWidget * widget), (widget))
PROBE(void, gtk_widget_show_all, (GtkWidget * widget), (widget))
PROBE(void, gtk_widget_hide, (GtkWidget * widget), (widget))
PROBE(void, gtk_widget_destroy, (GtkWidget * widget), (widget))
PROBE(void, gtk_window_deiconify, (GtkWindow * window), (window))
PROBE(void, gtk_window_present, (GtkWindow * window), (window))
PROBE(void, gtk_window_present_with_time, (GtkWindow * window, guint32 timestamp),
      (window, timestamp))
PROBE(void, gtk_window_maximize, (GtkWindow * window), (window))
PROBE(void, gtk_window_unmaximize, (GtkWindow * window), (window))
PROBE(GtkWidget*, gtk_menu_new, (void), ())
PROBE(GtkWidget*, gtk_menu_item_new_with_label, (const gchar* label), (label))
PROBE(GtkWidget*, gtk_check_menu_item_new_with_label, (const gchar* label), (label))
PROBE(void, gtk_check_menu_item_set_active, (GtkCheckMenuItem * item, gboolean active),
      (item, active))
PROBE(void, gtk_menu_shell_append, (GtkMenuShell * shell, GtkWidget* child), (shell, child))
PROBE(GdkWindowState, gdk_window_get_state, (GdkWindow * window), (window))
PROBE(gint, gdk_window_get_origin, (GdkWindow * window, gint* x, gint* y), (window, x, y))
PROBE(const gchar*, webkit_web_view_get_uri, (WebKitWebView * view), (view))
PROBE(void, webkit_web_view_load_uri, (WebKitWebView * view, const gchar* uri), (view, uri))
PROBE(void, webkit_web_view_evaluate_javascript,
      (WebKitWebView * view, const char* script, gssize length, const char* world_name,
       const char* source_uri, GCancellable* cancellable, GAsyncReadyCallback callback,
       gpointer user_data),
      (view, script, length, world_name, source_uri, cancellable, callback, user_data))
PROBE(void, webkit_script_message_reply_return_value,
      (WebKitScriptMessageReply * reply, JSCValue* value), (reply, value))
PROBE(void, webkit_script_message_reply_unref, (WebKitScriptMessageReply * reply), (reply))
PROBE(AppIndicator*, app_indicator_new,
      (const gchar* id, const gchar* icon_name, AppIndicatorCategory category),
      (id, icon_name, category))
PROBE(void, app_indicator_set_menu, (AppIndicator * self, GtkMenu* menu), (self, menu))
PROBE(void, app_indicator_set_status, (AppIndicator * self, AppIndicatorStatus status),
      (self, status))
