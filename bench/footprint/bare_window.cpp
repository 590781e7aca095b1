// The yardstick of the footprint benchmark: one GTK 3 window holding one WebKitGTK 4.1 web
// view on a page, nothing else. With no options every setting keeps WebKit's default; the
// options switch single levers on, so that their effect on a plain web view can be measured
// apart from the agent.
//
//   bare_window URL [accel-never] [cache-viewer] [cache-document] [memory-limit-MB] [hide]
//
// accel-never: hardware-acceleration policy "never"; cache-viewer / cache-document: cache
// model "document viewer" / "document browser"; memory-limit-MB: the web process's memory
// pressure handler works to a limit of MB megabytes (WebKit's default thresholds); hide: a close
// request hides the window instead of ending the program.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr,
                 "usage: bare_window URL [accel-never] [cache-viewer] [cache-document] "
                 "[memory-limit-MB] [hide]\n");
    return 2;
  }
  bool accel_never = false;
  bool hide = false;
  unsigned memory_limit_mb = 0;
  WebKitCacheModel cache = WEBKIT_CACHE_MODEL_WEB_BROWSER;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "accel-never") == 0) {
      accel_never = true;
    } else if (std::strcmp(argv[i], "cache-viewer") == 0) {
      cache = WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER;
    } else if (std::strcmp(argv[i], "cache-document") == 0) {
      cache = WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER;
    } else if (std::strncmp(argv[i], "memory-limit-", 13) == 0) {
      memory_limit_mb = static_cast<unsigned>(std::atoi(argv[i] + 13));
    } else if (std::strcmp(argv[i], "hide") == 0) {
      hide = true;
    } else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  gtk_init(&argc, &argv);

  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  if (memory_limit_mb > 0)
    webkit_memory_pressure_settings_set_memory_limit(pressure, memory_limit_mb);
  WebKitWebContext* web =
      memory_limit_mb > 0
          ? WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "memory-pressure-settings",
                                            pressure, nullptr))
          : webkit_web_context_new();
  webkit_memory_pressure_settings_free(pressure);
  if (cache != WEBKIT_CACHE_MODEL_WEB_BROWSER) webkit_web_context_set_cache_model(web, cache);
  GtkWidget* view = webkit_web_view_new_with_context(web);
  g_object_unref(web);
  if (accel_never) {
    webkit_settings_set_hardware_acceleration_policy(
        webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
        WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  }

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "Bare web view");
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 860);
  gtk_container_add(GTK_CONTAINER(window), view);
  if (hide) {
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
  } else {
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  }
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
