// A recording AppHandle for tests: every call is appended to `calls` ("show", "focus",
// "eval:<script>", "emit:<event>:<payload>", "tray", "refresh", "exit:<code>"), and the window
// can be told to be absent, to report a page address, and to hold show_window() until
// released.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.h"

namespace corvane::testing {

class RecordingApp : public AppHandle {
 public:
  bool show_window() override {
    {
      std::unique_lock<std::mutex> lock(mu_);
      ++holding_;
      released_.wait(lock, [this] { return !held_; });
      --holding_;
    }
    return record("show");
  }
  bool unminimize_window() override { return record("unminimize"); }
  bool focus_window() override { return record("focus"); }
  bool hide_window() override { return record("hide"); }
  std::optional<std::string> window_url() override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("url");
    if (!has_window_) return std::nullopt;
    return url_;
  }
  bool eval_script(const std::string& script) override { return record("eval:" + script); }
  bool emit_event(const std::string& event, const std::string& payload) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("emit:" + event + ":" + payload);
    return true;
  }
  bool set_tray_menu(const std::vector<TrayItem>& items) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back("tray");
    menu_ = items;
    return true;
  }
  void refresh_tray_menu() override { record("refresh"); }
  void exit(int code) override { record("exit:" + std::to_string(code)); }

  // While held, show_window() waits (the bridge thread with it) until released.
  void hold_show(bool held) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      held_ = held;
    }
    released_.notify_all();
  }
  // True while a show_window() call waits for the release.
  bool show_held() const {
    std::lock_guard<std::mutex> lock(mu_);
    return holding_ > 0;
  }
  void set_window(bool present) {
    std::lock_guard<std::mutex> lock(mu_);
    has_window_ = present;
  }
  void set_url(std::optional<std::string> url) {
    std::lock_guard<std::mutex> lock(mu_);
    url_ = std::move(url);
  }
  std::vector<std::string> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  std::vector<TrayItem> menu() const {
    std::lock_guard<std::mutex> lock(mu_);
    return menu_;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  bool record(std::string call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
    return has_window_;
  }

  mutable std::mutex mu_;
  std::condition_variable released_;
  bool held_ = false;
  int holding_ = 0;
  std::vector<std::string> calls_;
  std::vector<TrayItem> menu_;
  bool has_window_ = true;
  std::optional<std::string> url_ = "http://localhost:3030/";
};

}  // namespace corvane::testing
