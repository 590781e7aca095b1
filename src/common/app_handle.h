// AppHandle: the one way the agent's modules reach the desktop. The shell implements it on
// GTK; tests use a recording fake.
//
// Every method is safe to call from any thread at any time: the GTK implementation carries
// the work to the main thread (at once when asked there); work asked from another thread
// before the main loop runs waits for it and then runs in the order asked. Methods that only
// ask for work return as soon as it is posted; the result tells whether it could be posted,
// and desktop callers treat every failure as best effort. window_url() waits for the main
// thread's answer, with a time limit.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace corvane {

// One item of the tray menu.
struct TrayItem {
  std::string id;        // the id that a menu event carries ("open", "pause", ...)
  std::string text;      // the label
  bool check = false;    // a check item
  bool checked = false;  // its state, when `check`
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Operations on the window "main". Each returns false when there is no such window.
  virtual bool show_window() = 0;
  virtual bool unminimize_window() = 0;
  virtual bool focus_window() = 0;
  virtual bool hide_window() = 0;
  // The address of the page the window shows; absent when there is no window or the main
  // thread did not answer in time.
  virtual std::optional<std::string> window_url() = 0;
  // Runs `script` in the window's top-level page.
  virtual bool eval_script(const std::string& script) = 0;

  // Emits `event` to every listener and page; `payload_json` is a JSON text.
  virtual bool emit_event(const std::string& event, const std::string& payload_json) = 0;

  // Replaces the menu of the tray icon "main"; false when there is no such icon.
  virtual bool set_tray_menu(const std::vector<TrayItem>& items) = 0;
  // Rebuilds the tray menu from the current tracking flags.
  virtual void refresh_tray_menu() = 0;

  // Ends the application with `code`.
  virtual void exit(int code) = 0;
};

}  // namespace corvane
