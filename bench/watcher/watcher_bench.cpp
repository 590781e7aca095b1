// The cost of one active-window query and one idle-time query against a local Xvfb, and the
// number of times a window query waits for the X server; then, against a real headless KWin,
// the KWin window query and the idle time from the compositor.
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "kwin_probe_env.h"
#include "kwin_session.h"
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

// The KWin window query with a focused Wayland client, and the compositor's idle time.
bool bench_kwin(int n) {
  std::unique_ptr<corvane::testing::KwinSession> kwin;
  try {
    kwin = std::make_unique<corvane::testing::KwinSession>();
  } catch (const corvane::testing::KwinUnavailable& e) {
    std::printf("KWin figures skipped: %s\n", e.what());
    return true;
  }
  corvane::testing::TempDir dir;
  corvane::testing::Process terminal({"weston-terminal"}, kwin->client_env(),
                                     dir.path() / "terminal.log", dir.path() / "terminal.log");
  const std::string bus = kwin->bus_address();
  const bool focused = corvane::testing::eventually([&] {
    auto w = corvane::probes::kwin_active_window(bus);
    return w.ok() && w->pid == static_cast<uint32_t>(terminal.pid());
  });
  if (!focused) {
    std::fprintf(stderr, "KWin did not report the terminal\n");
    return false;
  }
  const int queries = std::max(n / 10, 20);
  int failed = 0;
  Figures window = measure(queries, [&] {
    if (!corvane::probes::kwin_active_window(bus).ok()) ++failed;
  });
  std::printf(
      "kwin_active_window (real KWin): median %.1f us, p90 %.1f us over %d calls, %d failed\n",
      window.median_us, window.p90_us, queries, failed);

  const corvane::probes::ProbeEnv env = corvane::testing::probe_env_of(*kwin);
  const auto socket = corvane::probes::wayland_socket_path(env);
  Figures setup = measure(20, [&] { (void)corvane::probes::WaylandIdleMonitor::connect(*socket); });
  if (!corvane::probes::choose_idle_time(env).ok()) {
    std::fprintf(stderr, "Wayland idle query failed\n");
    return false;
  }
  Figures idle = measure(n, [&] { (void)corvane::probes::choose_idle_time(env); });
  std::printf("query_idle_time (Wayland, KWin): median %.1f us, p90 %.1f us over %d calls\n",
              idle.median_us, idle.p90_us, n);
  std::printf("Wayland idle connection set-up (once per process): median %.1f us, p90 %.1f us\n",
              setup.median_us, setup.p90_us);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  corvane::testing::own_descendants();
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
  return bench_kwin(n) ? 0 : 1;
}
