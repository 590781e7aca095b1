#include <algorithm>
#include <system_error>
#include <thread>
#include <utility>

#include "common/fatal.h"
#include "common/text.h"
#include "watcher/watcher.h"

namespace corvane {

namespace {

class SystemWatcherEnv final : public WatcherEnv {
 public:
  Timestamp now() override { return now_ms(); }
  void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(d); }
  Result<std::chrono::milliseconds> idle_time() override { return query_idle_time(); }
  std::optional<ActiveWindow> active_window() override { return get_active_window(); }
};

bool is_lock_screen(std::string_view lowered_class) {
  for (std::string_view app : LOCK_SCREEN_APPS) {
    if (lowered_class == app) return true;
  }
  return false;
}

}  // namespace

WatcherEnv& system_watcher_env() {
  static SystemWatcherEnv env;
  return env;
}

void close_span(Store& store, std::optional<Span>& span) {
  if (span && span->end_ts - span->start_ts >= MIN_RECORD_MS) {
    store.insert_span(day_key(span->start_ts), span->app, span->title, span->signal_key,
                      span->start_ts, span->end_ts);
  }
  span.reset();
}

ActivityLoop::ActivityLoop(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher,
                           WatcherEnv& env)
    : store_(std::move(store)), watcher_(std::move(watcher)), env_(env) {}

void ActivityLoop::close_interval() {
  if (interval_ && interval_->end_ts - interval_->start_ts >= MIN_RECORD_MS) {
    store_->insert_presence(day_key(interval_->start_ts), interval_->start_ts, interval_->end_ts);
  }
  interval_.reset();
}

void ActivityLoop::publish_interval() {
  // Readers take the two fields one at a time; start goes first.
  watcher_->presence_start.store(interval_ ? interval_->start_ts : 0);
  watcher_->presence_end.store(interval_ ? interval_->end_ts : 0);
}

void ActivityLoop::publish_zeros() {
  watcher_->presence_start.store(0);
  watcher_->presence_end.store(0);
}

// Tracking off, paused, away or locked: whatever was open ends with the end it reached in an
// earlier pass; this sample extends nothing.
void ActivityLoop::stop_pass() {
  close_span(*store_, span_);
  close_interval();
  publish_zeros();
}

void ActivityLoop::run_pass() {
  env_.sleep(SAMPLE_INTERVAL);
  // Every day key of this pass is in the zone in force when it starts, a zone changed while
  // the loop slept included.
  follow_time_zone();
  const Timestamp now = env_.now();

  // Samples in between were lost (suspend, stall): end what was open at its old end. A clock
  // set back gives a negative difference and never counts as a gap.
  if (previous_ > 0 && now - previous_ > SAMPLE_GAP_MS) {
    close_span(*store_, span_);
    close_interval();
  }
  watcher_->last_sample_ts.store(now);
  previous_ = now;

  if (!watcher_->tracking_enabled.load() || watcher_->paused.load()) {
    stop_pass();
    return;
  }

  auto idle = env_.idle_time();
  const int64_t idle_seconds = idle.ok() ? idle->count() / 1000 : 0;
  if (idle_seconds >= AWAY_IDLE_SECONDS) {
    stop_pass();
    return;
  }
  const Timestamp last_activity = now - 1000 * idle_seconds;

  std::optional<ActiveWindow> window = env_.active_window();
  std::string_view app;
  if (window) {
    app = text::trim(window->class_name);
    if (is_lock_screen(text::to_lower(app))) {
      stop_pass();
      return;
    }
  }

  if (interval_ && day_key(interval_->start_ts) == day_key(now)) {
    interval_->end_ts = std::max(interval_->end_ts, last_activity);
  } else if (interval_) {
    // A presence interval never crosses local midnight.
    close_interval();
    interval_ = Interval{now, now};
  } else {
    interval_ = Interval{last_activity, last_activity};
  }

  if (!window) {
    close_span(*store_, span_);
    publish_interval();
    return;
  }
  if (app.empty()) {
    // The interval stays open but is not published: readers keep the earlier values.
    close_span(*store_, span_);
    return;
  }

  std::string title = clean_title(window->title, app);
  if (!title.empty()) watcher_->titles_visible.store(true);
  std::string key = signal_key(app, title);

  if (span_ && span_->signal_key == key) {
    // The span keeps the app and title it opened with.
    span_->end_ts = std::max(span_->end_ts, last_activity);
  } else {
    close_span(*store_, span_);
    span_ = Span{std::string(app), std::move(title), std::move(key), now, now};
  }
  publish_interval();
}

void watch_activity(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher,
                    WatcherEnv& env) {
  ActivityLoop loop(std::move(store), std::move(watcher), env);
  while (true) loop.run_pass();
}

void watch_activity(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher) {
  watch_activity(std::move(store), std::move(watcher), system_watcher_env());
}

void spawn_watcher(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher) {
  try {
    std::thread([store = std::move(store), watcher = std::move(watcher)]() mutable {
      run_guarded([&] { watch_activity(std::move(store), std::move(watcher)); });
    }).detach();
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread", e.what());
  }
}

}  // namespace corvane
