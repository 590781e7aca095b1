// Routes the platform's own log records (GLib, GTK, WebKit and the other GLib-based
// libraries of this process) through the log facade: Info and above once the log is
// installed, GLib's default output before that. Call once, early, on the main thread.
#pragma once

namespace corvane::platform {

void install_platform_log_sink();

}  // namespace corvane::platform
