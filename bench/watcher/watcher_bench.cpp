// The cost of one active-window query and one idle-time query against a local Xvfb, and the
// number of times a window query waits for the X server.
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <vector>

#include "support.h"
#include "watcher/probes/probes.h"
#include "watcher/watcher.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Figures {
  double median_us;
  double p90_us;
};

Figures measure(int n, const std::function<void()>& fn) {
  std::vector<double> us;
  us.reserve(n);
  for (int i = 0; i < n; ++i) {
    auto t = Clock::now();
    fn();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t).count());
  }
  std::sort(us.begin(), us.end());
  return {us[us.size() / 2], us[us.size() * 9 / 10]};
}

xcb_atom_t intern(xcb_connection_t* c, const char* name) {
  auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
  xcb_atom_t a = r->atom;
  free(r);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 2000;
  corvane::testing::Xvfb xvfb;
  setenv("DISPLAY", xvfb.display().c_str(), 1);
  unsetenv("WAYLAND_DISPLAY");

  // One focused window with the usual properties, as a window manager would leave it.
  xcb_connection_t* c = xcb_connect(xvfb.display().c_str(), nullptr);
  xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  xcb_window_t w = xcb_generate_id(c);
  xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 10, 10, 800, 600, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 14,
                      "editor\0Editor\0");
  const char* title = "main.cpp - Editor";
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_NAME"),
                      intern(c, "UTF8_STRING"), 8, std::strlen(title), title);
  uint32_t pid = static_cast<uint32_t>(getpid());
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern(c, "_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                      1, &pid);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, intern(c, "_NET_ACTIVE_WINDOW"),
                      XCB_ATOM_WINDOW, 32, 1, &w);
  free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

  int trips = -1;
  auto probe = corvane::probes::x11_active_window(xvfb.display().c_str(), &trips);
  if (!probe || probe->class_name != "Editor") {
    std::fprintf(stderr, "window query failed\n");
    return 1;
  }
  if (!corvane::query_idle_time().ok()) {
    std::fprintf(stderr, "idle query failed\n");
    return 1;
  }

  Figures window = measure(n, [] { (void)corvane::query_active_window(); });
  Figures idle = measure(n, [] { (void)corvane::query_idle_time(); });
  std::printf("query_active_window (X11, Xvfb): median %.1f us, p90 %.1f us over %d calls\n",
              window.median_us, window.p90_us, n);
  std::printf("query_idle_time (Xvfb):          median %.1f us, p90 %.1f us over %d calls\n",
              idle.median_us, idle.p90_us, n);
  std::printf("X11 round trips per window query after connecting: %d\n", trips);
  xcb_disconnect(c);
  return 0;
}
