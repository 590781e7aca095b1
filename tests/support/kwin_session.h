// A real KWin for one test: Debian's kwin_wayland, headless (--virtual) with Xwayland, on a
// private D-Bus session bus and a private runtime folder of its own. The session owns
// everything it starts and stops it in its destructor.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "support.h"

namespace corvane::testing {

// KWin cannot run on this machine; what() says why (tests skip with it).
struct KwinUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class KwinSession {
 public:
  // Starts KWin and waits until its Wayland socket, its X display and org.kde.KWin on the bus
  // are up. Throws KwinUnavailable when kwin_wayland is missing or does not come up. The bus
  // can start a stand-in for org.kde.KWin on demand, which only creates autostart_marker():
  // that file appears exactly when something asked the bus to start KWin.
  KwinSession();
  ~KwinSession();
  KwinSession(const KwinSession&) = delete;
  KwinSession& operator=(const KwinSession&) = delete;

  const std::string& socket_name() const { return socket_name_; }
  const std::filesystem::path& runtime_dir() const { return runtime_dir_; }
  const std::string& x_display() const { return x_display_; }  // ":N", Xwayland
  const std::string& bus_address() const { return bus_->address(); }
  const std::filesystem::path& autostart_marker() const { return marker_; }
  const std::filesystem::path& log_file() const { return log_; }

  // The environment of a client of this session: WAYLAND_DISPLAY, XDG_RUNTIME_DIR, DISPLAY,
  // DBUS_SESSION_BUS_ADDRESS set; HYPRLAND_INSTANCE_SIGNATURE removed.
  Process::Env client_env() const;

  // Ends KWin and its Xwayland; the bus stays.
  void stop_kwin();

  // Moves the pointer by (dx, dy) through KWin's fake-input protocol, which KWin accepts
  // from any client in this session. False when the input could not be sent.
  bool move_pointer(double dx, double dy) const;

 private:
  TempDir dir_;
  std::filesystem::path runtime_dir_;
  std::filesystem::path marker_;
  std::filesystem::path log_;
  std::string socket_name_;
  std::string x_display_;
  std::unique_ptr<DbusSession> bus_;
  std::unique_ptr<Process> kwin_;
};

}  // namespace corvane::testing
