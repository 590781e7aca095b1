// The probes' view of a KwinSession: its Wayland socket, X display and bus. For programs
// that link the watcher beside the KWin session.
#pragma once

#include "kwin_session.h"
#include "watcher/probes/probes.h"

namespace corvane::testing {

inline probes::ProbeEnv probe_env_of(const KwinSession& kwin) {
  probes::ProbeEnv env;
  env.wayland_display = kwin.socket_name();
  env.xdg_runtime_dir = kwin.runtime_dir().string();
  env.display = kwin.x_display();
  env.dbus_session_bus_address = kwin.bus_address();
  return env;
}

}  // namespace corvane::testing
