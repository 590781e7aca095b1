#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <string>

#include "watcher/probes/probes.h"

namespace corvane::probes {

namespace {

// The display name and, on a local socket, the server's process: a server started anew
// under the same name is another server.
std::string server_key(Display* dpy) {
  std::string key = DisplayString(dpy);
  ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(ConnectionNumber(dpy), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
    key += "@" + std::to_string(cred.pid);
  }
  return key;
}

// Xlib warns on standard error each time a request names a missing extension, and Xwayland
// has none of this one; so the presence is asked once per server, without a request that
// could warn.
bool has_screen_saver(Display* dpy) {
  static std::mutex mu;
  static auto* known = new std::map<std::string, bool>;
  const std::string name = server_key(dpy);
  std::lock_guard lock(mu);
  auto it = known->find(name);
  if (it != known->end()) return it->second;
  int event_base = 0, error_base = 0;
  const bool has = XScreenSaverQueryExtension(dpy, &event_base, &error_base) != 0;
  known->emplace(name, has);
  return has;
}

}  // namespace

Result<std::chrono::milliseconds> x11_idle_time(const char* display) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return err("could not allocate screen saver info");
  Display* dpy = XOpenDisplay(display);
  if (dpy == nullptr) {
    XFree(info);
    return err("could not open display");
  }
  Status status = 0;
  if (has_screen_saver(dpy)) {
    status = XScreenSaverQueryInfo(dpy, XRootWindow(dpy, XDefaultScreen(dpy)), info);
  }
  const unsigned long idle = info->idle;
  XFree(info);
  XCloseDisplay(dpy);
  if (status != 1) return err("Status not OK");
  return std::chrono::milliseconds(idle);
}

}  // namespace corvane::probes
