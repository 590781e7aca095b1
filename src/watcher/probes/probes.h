// The desktop backends behind query_active_window and query_idle_time, each reachable on
// its own with its inputs (display name, bus address, environment values) passed in.
//
// Every function is safe from any thread. The window queries are stateless: each call opens
// and closes its own connection, and no atom, window or connection is kept between calls.
// The idle time keeps two things for the life of the process: whether an X server has the
// screen-saver extension, and one Wayland connection that follows the compositor's idle
// notifications.
#pragma once

#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "watcher/watcher.h"

namespace corvane::probes {

// ---- X11 (libxcb) ----

// The focused window named by _NET_ACTIVE_WINDOW on the first screen of `display` (the
// DISPLAY variable when null). Absent when there is no server, no such property, an X error
// or a lost connection. When `round_trips` is set, it receives the number of times the
// query waited for the server after connecting.
std::optional<ActiveWindow> x11_active_window(const char* display, int* round_trips = nullptr);

// Milliseconds from now until `deadline`, 0 once it has passed: the time limit of the next
// wait of a query that must end by `deadline`.
inline int remaining_ms(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return static_cast<int>(std::max<int64_t>(left.count(), 0));
}

// ---- Idle time (libX11 + libXss) ----

// Idle time on `display` (the DISPLAY variable when null); "Status not OK" when the query
// fails or the server has no screen-saver extension, another error text when the display
// cannot be opened. Whether a server has the extension is asked once per server (display
// name and, on a local socket, the server's process), so a server without it costs no request
// and no Xlib warning on later calls.
Result<std::chrono::milliseconds> x11_idle_time(const char* display);

// ---- KWin (GDBus) ----

inline constexpr std::chrono::milliseconds kKwinTimeLimit{5000};

// Asks KWin (org.kde.KWin, /Scripting) on the bus at `bus_address` for the active window by
// loading and running a script of its own, under a name of its own, that reports back over
// D-Bus with a token of this query; the script is unloaded by that name afterwards. A script
// number that KWin hands out while another client's script still holds it is detected, and
// the query loads anew. The whole query (connecting, authenticating, the bus Hello and every
// call) ends within `limit`, whatever the bus does, and leaves no connection, thread or
// callback behind. KWin is never started on demand. The error names what failed ("KWin is
// not running", connect, Hello, load, run, time-out, no active window, a malformed answer).
Result<ActiveWindow> kwin_active_window(const std::string& bus_address,
                                        std::chrono::milliseconds limit = kKwinTimeLimit);

// The script text for one query: it looks up the active window (workspace.activeWindow, or
// workspace.activeClient on older KWin) and calls `method` of `interface` at `path` on the
// bus name `service` with two text arguments: `token`, and the answer as JSON (an empty
// object when nothing is focused).
std::string kwin_script(std::string_view service, std::string_view path, std::string_view interface,
                        std::string_view method, std::string_view token);

// Reads the script's JSON answer: {id, caption, resourceClass, pid, x, y, width, height}.
Result<ActiveWindow> parse_kwin_answer(std::string_view json);

// ---- Hyprland (IPC socket) ----

inline constexpr std::chrono::milliseconds kHyprlandTimeLimit{5000};

// The compositor's command socket for the instance `signature`: the first of
// <xdg_runtime_dir>/hypr/<signature>/.socket.sock and <tmp_dir>/hypr/<signature>/.socket.sock
// that exists. Absent when neither does, or when `signature` is not a plain folder name.
std::optional<std::filesystem::path> hyprland_socket_path(
    const std::optional<std::string>& xdg_runtime_dir, std::string_view signature,
    const std::filesystem::path& tmp_dir = "/tmp");

// Reads the answer to "j/activewindow". The error says why it is no client: not JSON, no
// client ("{}"), a missing or mistyped field, a negative pid, a position or size outside
// signed 16 bits.
Result<ActiveWindow> parse_hyprland_active_window(std::string_view json);

// Sends "j/activewindow" to the socket at `socket` and reads the answer to its end, each
// within `limit`.
Result<std::string> hyprland_request(const std::filesystem::path& socket, std::string_view request,
                                     std::chrono::milliseconds limit = kHyprlandTimeLimit);

// The active client of the Hyprland instance `signature`, with exe_path filled.
Result<ActiveWindow> hyprland_active_window(const std::optional<std::string>& xdg_runtime_dir,
                                            std::string_view signature,
                                            const std::filesystem::path& tmp_dir = "/tmp");

// ---- /proc ----

// The target of <proc_dir>/<pid>/exe; empty when `pid` is 0 or the link cannot be read.
std::filesystem::path exe_link(uint32_t pid, const std::filesystem::path& proc_dir = "/proc");

// ---- Idle time on Wayland (libwayland-client + ext-idle-notify-v1) ----

// The compositor reports idleness after this long without input; a shorter idle time reads 0.
inline constexpr std::chrono::milliseconds kWaylandIdleResolution{1000};
// The error of a compositor that does not offer ext-idle-notify-v1.
inline constexpr std::string_view kNoIdleProtocol = "no Wayland idle protocol";

struct ProbeEnv;

// The compositor socket WAYLAND_DISPLAY names: the value when it is an absolute path, else
// that name under XDG_RUNTIME_DIR. Absent when WAYLAND_DISPLAY is unset, or relative with no
// XDG_RUNTIME_DIR.
std::optional<std::filesystem::path> wayland_socket_path(const ProbeEnv& env);

// A connection of our own to a compositor, on which a thread of its own follows one idle
// notification of the first seat. idle_time and alive may be called from any thread; the
// destructor stops and joins the thread and closes the connection.
class WaylandIdleMonitor {
 public:
  struct Impl;

  // Connects to the socket at `socket` and sets up the notification, waiting at most `limit`.
  // The error is kNoIdleProtocol when the compositor lacks the protocol.
  static Result<std::unique_ptr<WaylandIdleMonitor>> connect(
      const std::filesystem::path& socket,
      std::chrono::milliseconds limit = std::chrono::milliseconds(1000));
  ~WaylandIdleMonitor();
  WaylandIdleMonitor(const WaylandIdleMonitor&) = delete;
  WaylandIdleMonitor& operator=(const WaylandIdleMonitor&) = delete;

  // Time since the last input, to within kWaylandIdleResolution (0 below it), counting time
  // spent suspended; an error once the connection is lost.
  Result<std::chrono::milliseconds> idle_time() const;
  // False once the compositor closed the connection or it broke.
  bool alive() const;

 private:
  explicit WaylandIdleMonitor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The idle time from the process's one WaylandIdleMonitor on the compositor of `env`. It is
// made at the first call, made anew when it was lost or WAYLAND_DISPLAY names another socket,
// and never tried again on a socket whose compositor lacks the protocol. The error says why
// the compositor cannot tell: no Wayland session, no connection, kNoIdleProtocol.
Result<std::chrono::milliseconds> wayland_idle_time(const ProbeEnv& env);

// ---- Backend choice ----

// The environment values that choose and reach the backends; nullopt means unset.
struct ProbeEnv {
  std::optional<std::string> wayland_display;
  std::optional<std::string> hyprland_instance_signature;
  std::optional<std::string> xdg_runtime_dir;
  std::optional<std::string> display;
  std::optional<std::string> dbus_session_bus_address;

  // The values of this process's environment.
  static ProbeEnv from_process();
};

// The session bus to ask KWin on: DBUS_SESSION_BUS_ADDRESS when set and not empty, else the
// socket "bus" under XDG_RUNTIME_DIR when it exists; absent otherwise.
std::optional<std::string> session_bus_address(const ProbeEnv& env);

// The three backends, replaceable in tests.
class WindowBackends {
 public:
  virtual ~WindowBackends() = default;
  virtual Result<ActiveWindow> kwin(const ProbeEnv& env) = 0;
  virtual Result<ActiveWindow> hyprland(const ProbeEnv& env) = 0;
  virtual std::optional<ActiveWindow> x11(const ProbeEnv& env) = 0;
};

// The backends on the real desktop services named by a ProbeEnv.
WindowBackends& system_window_backends();

// KWin when WAYLAND_DISPLAY is set and valid UTF-8, then Hyprland when WAYLAND_DISPLAY is set
// and HYPRLAND_INSTANCE_SIGNATURE present, then X11, whose answer is final.
std::optional<ActiveWindow> choose_active_window(const ProbeEnv& env, WindowBackends& backends);

// The compositor's idle time (wayland_idle_time) when WAYLAND_DISPLAY is set and the
// compositor can tell; otherwise the X screen saver's on DISPLAY, whose answer is final.
Result<std::chrono::milliseconds> choose_idle_time(const ProbeEnv& env);

}  // namespace corvane::probes
