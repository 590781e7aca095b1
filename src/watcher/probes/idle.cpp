#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

#include "watcher/probes/probes.h"

namespace corvane::probes {

Result<std::chrono::milliseconds> x11_idle_time(const char* display) {
  XScreenSaverInfo* info = XScreenSaverAllocInfo();
  if (info == nullptr) return err("could not allocate screen saver info");
  Display* dpy = XOpenDisplay(display);
  if (dpy == nullptr) {
    XFree(info);
    return err("could not open display");
  }
  Status status = XScreenSaverQueryInfo(dpy, XRootWindow(dpy, XDefaultScreen(dpy)), info);
  const unsigned long idle = info->idle;
  XFree(info);
  XCloseDisplay(dpy);
  if (status != 1) return err("Status not OK");
  return std::chrono::milliseconds(idle);
}

}  // namespace corvane::probes
