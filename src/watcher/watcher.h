// Watcher: the shared tracking state, the sampling loop that writes it, the title cleaning
// and the signal key of a window activity, and the desktop probes the loop samples.
//
// Each field of Watcher is an atomic of its own, read and written with plain loads and
// stores (no lock, no read-modify-write); a reader may see fields from different passes.
// The text helpers are stateless and safe from any thread. An ActivityLoop belongs to the
// one thread that runs its passes. The window probe keeps no state; each call opens and
// closes its own connection. The idle probe keeps one Wayland connection for the process.
// Both may be called from any thread.
#pragma once

#include <sys/types.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/clock.h"
#include "common/result.h"
#include "store/store.h"

namespace corvane {

struct Watcher {
  std::atomic<Timestamp> last_sample_ts{0};
  std::atomic<Timestamp> presence_start{0};
  std::atomic<Timestamp> presence_end{0};
  std::atomic<bool> tracking_enabled{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> titles_visible{false};
};

// Sleep at the top of every pass.
inline constexpr std::chrono::milliseconds SAMPLE_INTERVAL{5000};
// The previous sample counts as lost when it is more than this old.
inline constexpr int64_t SAMPLE_GAP_MS = 60000;
// Idle time, in whole seconds, from which the user is away.
inline constexpr int64_t AWAY_IDLE_SECONDS = 180;
// A span or presence interval is stored only when end - start reaches this.
inline constexpr int64_t MIN_RECORD_MS = 60000;
// Cleaned titles keep at most this many characters (Unicode scalar values).
inline constexpr size_t MAX_TITLE_CHARS = 160;
// Lower-cased, trimmed window classes that mean the screen is locked.
inline constexpr std::array<std::string_view, 2> LOCK_SCREEN_APPS = {"screensaverengine",
                                                                     "loginwindow"};

// ---- Titles and keys ----

// `raw` split at runs of Unicode White_Space, empty pieces dropped, joined with one space,
// then cut to MAX_TITLE_CHARS characters. Never fails.
std::string collapse_and_cut_title(std::string_view raw);

// The cleaned window title: whitespace collapsed, leading counters such as "(3) " removed,
// a trailing " — <app>", " – <app>" and " - <app>" removed (each tried once, in this order,
// case-sensitive), cut to MAX_TITLE_CHARS characters. `app` is the trimmed window class.
// Never fails.
std::string clean_title(std::string_view raw, std::string_view app);

// The signal key of a window activity: lower-cased `app`, "::" and lower-cased
// `cleaned_title`; lower-cased `app` alone when the title is empty.
std::string signal_key(std::string_view app, std::string_view cleaned_title);

// ---- Probes ----

// The focused window as a probe reports it.
struct ActiveWindow {
  std::string title;               // as reported, uncleaned
  std::filesystem::path exe_path;  // target of /proc/<pid>/exe; empty when unreadable
  std::string class_name;
  std::string window_id;
  uint32_t pid = 0;  // 0 when the backend gives none
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
};

// The focused window: KWin (when WAYLAND_DISPLAY is set and valid Unicode), then Hyprland
// (when WAYLAND_DISPLAY and HYPRLAND_INSTANCE_SIGNATURE are set), then the X server.
// Absent when no backend could tell; never reports an error of its own.
std::optional<ActiveWindow> query_active_window();

// The entry the watcher calls; forwards to query_active_window.
std::optional<ActiveWindow> get_active_window();

// The time since the last user input: in a Wayland session from the compositor
// (ext-idle-notify-v1), else, or when the compositor cannot tell, from the X server's
// screen-saver extension on the default display. The error is "Status not OK" when the X
// query fails.
Result<std::chrono::milliseconds> query_idle_time();

// ---- The sampling loop ----

// What the sampling loop takes from outside: the clock, the sleep and the two probes.
// The default environment (system_watcher_env) uses now_ms, a real sleep and the probes
// above. Called only from the thread that runs the loop.
class WatcherEnv {
 public:
  virtual ~WatcherEnv() = default;
  virtual Timestamp now() = 0;
  virtual void sleep(std::chrono::milliseconds d) = 0;
  virtual Result<std::chrono::milliseconds> idle_time() = 0;
  virtual std::optional<ActiveWindow> active_window() = 0;
};

// The process-wide environment on the real clock and desktop; lives as long as the process.
WatcherEnv& system_watcher_env();

// Writes `span` through insert_span under the day key of its start when it lasted at least
// MIN_RECORD_MS, and leaves `span` empty either way.
void close_span(Store& store, std::optional<Span>& span);

// The sampling loop's private state (previous sample time, open span, open presence
// interval) and one pass over it. The store, watcher and env must outlive the loop.
class ActivityLoop {
 public:
  ActivityLoop(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher, WatcherEnv& env);
  ActivityLoop(const ActivityLoop&) = delete;
  ActivityLoop& operator=(const ActivityLoop&) = delete;

  // One pass: sleep SAMPLE_INTERVAL, look the time zone up again (follow_time_zone), take a
  // sample, update and store what it closes.
  void run_pass();

  // Inspection for tests and diagnostics.
  const std::optional<Span>& open_span() const { return span_; }
  struct Interval {
    Timestamp start_ts = 0;
    Timestamp end_ts = 0;
  };
  const std::optional<Interval>& open_interval() const { return interval_; }

 private:
  void close_interval();
  void publish_interval();
  void publish_zeros();
  void stop_pass();

  std::shared_ptr<Store> store_;
  std::shared_ptr<Watcher> watcher_;
  WatcherEnv& env_;
  Timestamp previous_ = 0;
  std::optional<Span> span_;
  std::optional<Interval> interval_;
};

// The watcher thread's body: passes of an ActivityLoop on `env`, forever. Never returns.
[[noreturn]] void watch_activity(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher,
                                 WatcherEnv& env);
[[noreturn]] void watch_activity(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher);

// Starts the sampling thread (never joined) and returns at once. Throws FatalError
// "failed to spawn thread" when the thread cannot be created.
void spawn_watcher(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher);

}  // namespace corvane
