// End-to-end helpers: the real corvane-desktop in its own X server, D-Bus session bus and
// home folder; a loopback web server standing in for the web application; X11 queries.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "support.h"

namespace corvane::e2e {

// One agent run: Xvfb, a private bus, HOME and the XDG folders in a temporary folder.
class Desktop {
 public:
  Desktop();
  ~Desktop();

  // Starts corvane-desktop; `extra` adds to or overrides the environment.
  void start(const testing::Process::Env& extra = {});
  // Stops the agent (SIGTERM) and waits for it.
  void stop();
  testing::Process& process() { return *process_; }
  // The agent process's resident memory in KiB, now (VmRSS) and at its peak (VmHWM) since it
  // started or since reset_peak(); its web processes are not counted.
  std::optional<long> resident_kib() const;
  std::optional<long> peak_resident_kib() const;
  bool reset_peak() const;
  testing::Process::Env env() const;

  const std::string& display() const { return xvfb_.display(); }
  const std::filesystem::path& home() const { return home_; }
  std::filesystem::path data_dir() const;  // the application data folder
  int bridge_port() const { return bridge_port_; }
  std::string stdout_text() const;
  std::string stderr_text() const;

  // Launches corvane-desktop again with `args` in this environment, as the desktop would for a
  // second start or a link, and waits for it to end; its exit code, nullopt past `limit`.
  std::optional<int> launch_again(const std::vector<std::string>& args = {},
                                  std::chrono::milliseconds limit = std::chrono::seconds(60)) const;
  // One request to the agent's bridge on a connection of its own; a JSON `body` is sent with
  // its content type. nullopt when no answer came.
  std::optional<testing::HttpReply> bridge(
      const std::string& method, const std::string& target,
      const std::optional<std::string>& body = std::nullopt) const;

  // Runs a command line under this display and returns its standard output.
  std::string sh(const std::string& command) const;
  // The X window id of the window titled `title`, once it is mapped.
  std::optional<unsigned long> find_window(
      const std::string& title, std::chrono::milliseconds limit = std::chrono::seconds(60));

 private:
  testing::TempDir tmp_;
  testing::Xvfb xvfb_;
  testing::DbusSession bus_;
  std::filesystem::path home_;
  int bridge_port_;
  std::unique_ptr<testing::Process> process_;
  int runs_ = 0;
};

// A loopback HTTP server. Pages are served by path; a POST to /report stores its body.
class WebServer {
 public:
  // Binds 127.0.0.1:`port` (0 picks a free one).
  explicit WebServer(int port = 0);
  ~WebServer();
  int port() const { return port_; }
  void page(const std::string& path, const std::string& html, int status = 200);
  // The reports posted so far to `path`.
  std::vector<std::string> reports(const std::string& path = "/report");
  // Waits for the first report to `path`.
  std::optional<std::string> wait_report(
      const std::string& path = "/report",
      std::chrono::milliseconds limit = std::chrono::seconds(60));
  int hits(const std::string& path);

 private:
  struct Page {
    std::string html;
    int status = 200;
  };
  struct Impl;
  // The answer to one request: the status and, for a page, its HTML.
  std::pair<int, std::optional<std::string>> respond(const std::string& method,
                                                     const std::string& path, std::string body);

  std::unique_ptr<Impl> impl_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::vector<std::pair<std::string, Page>> pages_;
  std::vector<std::pair<std::string, std::string>> reports_;
  std::vector<std::string> hits_;
};

// X11 through Xlib, on `display`.
struct WindowGeometry {
  int width = 0;
  int height = 0;
  bool mapped = false;
};
std::optional<WindowGeometry> window_geometry(const std::string& display, unsigned long window);
// The window exists and is not mapped (a close request hid it).
bool window_hidden(const std::string& display, unsigned long window);
// Sends the window manager's close request (WM_DELETE_WINDOW).
bool request_close(const std::string& display, unsigned long window);
// The number of pixels in the window that differ clearly from `background` (0xRRGGBB).
std::optional<long> pixels_unlike(const std::string& display, unsigned long window,
                                  unsigned background);

}  // namespace corvane::e2e

namespace corvane::e2e {

// Stands in for a window manager's focus: owns X windows and names one of them in the root
// window's _NET_ACTIVE_WINDOW.
class FocusedWindows {
 public:
  explicit FocusedWindows(const std::string& display);
  ~FocusedWindows();
  FocusedWindows(const FocusedWindows&) = delete;
  FocusedWindows& operator=(const FocusedWindows&) = delete;
  // Creates a window with WM_CLASS `app` and the title `title`, and makes it the active one.
  void focus_new(const std::string& app, const std::string& title);

 private:
  void* display_;
};

}  // namespace corvane::e2e

namespace corvane::e2e {

// A TCP server that accepts each connection and resets it at once, so that every request
// to it fails; it records when connections came.
class ResettingServer {
 public:
  ResettingServer();
  ~ResettingServer();
  int port() const { return port_; }
  // Connection times, with connections less than `merge` apart counted as one.
  std::vector<std::chrono::steady_clock::time_point> attempts(
      std::chrono::milliseconds merge = std::chrono::milliseconds(1000));

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::chrono::steady_clock::time_point> times_;
};

}  // namespace corvane::e2e
