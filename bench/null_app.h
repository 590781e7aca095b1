// A window for the benchmarks that takes every call and keeps nothing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/app_handle.h"

namespace corvane::bench {

// Answers success from each call that returns a bool and drops the arguments, so callers follow
// their success path; it adds no fields, so no call affects a later one.
class NullApp final : public AppHandle {
 public:
  bool show_window() override { return true; }
  bool unminimize_window() override { return true; }
  bool focus_window() override { return true; }
  bool hide_window() override { return true; }
  // Always holds a value, even after hide_window() or exit().
  std::optional<std::string> window_url() override { return "http://localhost/"; }
  bool eval_script(const std::string&) override { return true; }
  bool emit_event(const std::string&, const std::string&) override { return true; }
  bool set_tray_menu(const std::vector<TrayItem>&) override { return true; }
  void refresh_tray_menu() override {}
  void exit(int) override {}
};

}  // namespace corvane::bench
