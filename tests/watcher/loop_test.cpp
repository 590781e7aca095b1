#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"
#include "support.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

ActiveWindow window(std::string class_name, std::string title) {
  ActiveWindow w;
  w.class_name = std::move(class_name);
  w.title = std::move(title);
  return w;
}

// The loop's outside world, set by the test before each pass. Records the order of calls.
class ScriptedEnv final : public WatcherEnv {
 public:
  Timestamp t = 0;
  Result<milliseconds> idle = milliseconds(0);
  std::optional<ActiveWindow> win;
  std::vector<std::string> calls;

  Timestamp now() override {
    calls.push_back("now");
    return t;
  }
  void sleep(milliseconds d) override { calls.push_back("sleep " + std::to_string(d.count())); }
  Result<milliseconds> idle_time() override {
    calls.push_back("idle");
    return idle;
  }
  std::optional<ActiveWindow> active_window() override {
    calls.push_back("window");
    return win;
  }
};

class LoopTest : public ::testing::Test {
 protected:
  LoopTest()
      : store_(open_store(dir_.path())),
        watcher_(std::make_shared<Watcher>()),
        loop_(store_, watcher_, env_) {
    watcher_->tracking_enabled = true;
  }

  // One pass at time `t` seeing `w`, with `idle_ms` of idle time.
  void pass(Timestamp t, std::optional<ActiveWindow> w, int64_t idle_ms = 0) {
    env_.t = t;
    env_.win = std::move(w);
    env_.idle = milliseconds(idle_ms);
    loop_.run_pass();
  }

  // Passes every 5 s from `from` to `to`, both included.
  void work(Timestamp from, Timestamp to, const ActiveWindow& w) {
    for (Timestamp t = from; t <= to; t += 5000) pass(t, w);
  }

  std::vector<Span> spans(Timestamp on_day) { return store_->spans_for_day(day_key(on_day)); }
  std::vector<PresenceInterval> presence(Timestamp on_day) {
    return store_->presence_for_day(day_key(on_day));
  }
  std::pair<Timestamp, Timestamp> published() const {
    return {watcher_->presence_start.load(), watcher_->presence_end.load()};
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Watcher> watcher_;
  ScriptedEnv env_;
  ActivityLoop loop_;
  const Timestamp t0_ = testing::local_time_ms(2026, 7, 15, 10, 0);
};

void expect_span(const Span& s, const std::string& app, const std::string& title,
                 const std::string& key, Timestamp start, Timestamp end) {
  EXPECT_EQ(s.app, app);
  EXPECT_EQ(s.title, title);
  EXPECT_EQ(s.signal_key, key);
  EXPECT_EQ(s.start_ts, start);
  EXPECT_EQ(s.end_ts, end);
}

TEST_F(LoopTest, PassSleepsFirstAndProbesIdleBeforeWindow) {
  pass(t0_, window("Editor", "main.cpp"));
  EXPECT_EQ(env_.calls, (std::vector<std::string>{"sleep 5000", "now", "idle", "window"}));
  EXPECT_EQ(watcher_->last_sample_ts.load(), t0_);
  EXPECT_EQ(published(), std::make_pair(t0_, t0_));
  ASSERT_TRUE(loop_.open_span());
  expect_span(*loop_.open_span(), "Editor", "main.cpp", "editor::main.cpp", t0_, t0_);
  EXPECT_TRUE(watcher_->titles_visible.load());
}

TEST_F(LoopTest, SpanAndIntervalAreStoredFromOneMinute) {
  // Two spans: 59999 ms (dropped) and 60000 ms (kept); the interval covers both.
  pass(t0_, window("A", "a"));
  pass(t0_ + 59999, window("A", "a"));
  pass(t0_ + 59999 + 5000, window("B", "b"));
  pass(t0_ + 59999 + 5000 + 60000, window("B", "b"));
  pass(t0_ + 59999 + 5000 + 60000 + 5000, window("C", ""));
  auto s = spans(t0_);
  ASSERT_EQ(s.size(), 1u);
  expect_span(s[0], "B", "b", "b::b", t0_ + 64999, t0_ + 124999);

  // Presence: 59999 ms is dropped, 60000 ms stored.
  watcher_->paused = true;
  pass(t0_ + 130000, std::nullopt);  // stops at the end reached before: 129999 ms
  ASSERT_EQ(presence(t0_).size(), 1u);
  EXPECT_EQ(presence(t0_)[0].start_ts, t0_);
  EXPECT_EQ(presence(t0_)[0].end_ts, t0_ + 129999);

  watcher_->paused = false;
  const Timestamp t1 = t0_ + 200000;
  pass(t1, std::nullopt);
  pass(t1 + 59999, std::nullopt);
  watcher_->paused = true;
  pass(t1 + 65000, std::nullopt);
  watcher_->paused = false;
  const Timestamp t2 = t1 + 100000;
  pass(t2, std::nullopt);
  pass(t2 + 60000, std::nullopt);
  watcher_->paused = true;
  pass(t2 + 65000, std::nullopt);
  auto p = presence(t0_);
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].start_ts, t2);
  EXPECT_EQ(p[1].end_ts, t2 + 60000);
  EXPECT_EQ(published(), std::make_pair(Timestamp{0}, Timestamp{0}));
}

TEST_F(LoopTest, GapRuleStartsAbove60000Ms) {
  pass(t0_, window("A", "a"));
  pass(t0_ + 60000, window("A", "a"));  // exactly 60000: same span goes on
  ASSERT_TRUE(loop_.open_span());
  EXPECT_EQ(loop_.open_span()->start_ts, t0_);
  EXPECT_EQ(loop_.open_span()->end_ts, t0_ + 60000);

  const Timestamp t = t0_ + 60000 + 60001;  // lost samples: both close at their old ends
  pass(t, window("A", "a"));
  auto s = spans(t0_);
  ASSERT_EQ(s.size(), 1u);
  expect_span(s[0], "A", "a", "a::a", t0_, t0_ + 60000);
  auto p = presence(t0_);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0].start_ts, t0_);
  EXPECT_EQ(p[0].end_ts, t0_ + 60000);
  // The same pass opens anew at the sample.
  expect_span(*loop_.open_span(), "A", "a", "a::a", t, t);
  EXPECT_EQ(published(), std::make_pair(t, t));

  // The gap rule publishes nothing of its own: a gap pass that ends on an empty class leaves
  // the earlier publication in place.
  pass(t + 70000, window(" ", "x"));
  EXPECT_FALSE(loop_.open_span());
  EXPECT_EQ(loop_.open_interval()->start_ts, t + 70000);
  EXPECT_EQ(published(), std::make_pair(t, t));
}

TEST_F(LoopTest, IdleSecondsAreWholeAndAwayFrom180) {
  pass(t0_, window("A", "a"), 179900);  // 179 s: present
  EXPECT_EQ(published(), std::make_pair(t0_ - 179000, t0_ - 179000));
  EXPECT_EQ(loop_.open_span()->start_ts, t0_);  // a span opens at the sample time

  pass(t0_ + 5000, window("A", "a"), 100000);  // last activity before the span began
  EXPECT_EQ(loop_.open_span()->end_ts, t0_);
  EXPECT_EQ(published(), std::make_pair(t0_ - 179000, t0_ - 95000));

  env_.calls.clear();
  pass(t0_ + 10000, window("A", "a"), 180000);  // away: the window is not asked
  EXPECT_EQ(env_.calls, (std::vector<std::string>{"sleep 5000", "now", "idle"}));
  EXPECT_FALSE(loop_.open_span());
  EXPECT_FALSE(loop_.open_interval());
  EXPECT_EQ(published(), std::make_pair(Timestamp{0}, Timestamp{0}));
  EXPECT_EQ(watcher_->last_sample_ts.load(), t0_ + 10000);

  // A failed idle probe counts as no idle time.
  env_.t = t0_ + 15000;
  env_.idle = err("Status not OK");
  env_.win = window("A", "a");
  loop_.run_pass();
  EXPECT_EQ(published(), std::make_pair(t0_ + 15000, t0_ + 15000));
}

TEST_F(LoopTest, LockScreenClassWithSpacesStopsTracking) {
  pass(t0_, window("Mail", "Inbox"));
  pass(t0_ + 90000 - 30000, window("Mail", "Inbox"));
  pass(t0_ + 90000, window("Mail", "Inbox"));
  pass(t0_ + 95000, window("  ScreenSaverEngine\t", "Locked"));
  ASSERT_EQ(spans(t0_).size(), 1u);
  EXPECT_EQ(spans(t0_)[0].end_ts, t0_ + 90000);
  ASSERT_EQ(presence(t0_).size(), 1u);
  EXPECT_EQ(presence(t0_)[0].end_ts, t0_ + 90000);  // not extended by the lock sample
  EXPECT_EQ(published(), std::make_pair(Timestamp{0}, Timestamp{0}));

  pass(t0_ + 100000, window("loginwindow", ""));
  EXPECT_FALSE(loop_.open_interval());
  // The lowered and trimmed class must equal a lock-screen name exactly.
  pass(t0_ + 105000, window("loginwindow2", ""));
  EXPECT_TRUE(loop_.open_interval());
}

TEST_F(LoopTest, CounterChangeKeepsTheSpanAndItsFirstTitle) {
  pass(t0_, window("Mail", "(2) Inbox - Mail"));
  pass(t0_ + 30000, window("Mail", "(5) Inbox - Mail"));
  pass(t0_ + 70000, window("Mail", "(5) INBOX - Mail"));  // same key once lower-cased
  pass(t0_ + 75000, std::nullopt);
  auto s = spans(t0_);
  ASSERT_EQ(s.size(), 1u);
  expect_span(s[0], "Mail", "Inbox", "mail::inbox", t0_, t0_ + 70000);
}

TEST_F(LoopTest, TitleThatIsOnlyACounterGivesTheClassKey) {
  pass(t0_, window("Mail", "(12)"));
  ASSERT_TRUE(loop_.open_span());
  EXPECT_EQ(loop_.open_span()->signal_key, "mail");
  EXPECT_EQ(loop_.open_span()->title, "");
  EXPECT_FALSE(watcher_->titles_visible.load());
}

TEST_F(LoopTest, NoWindowClosesTheSpanAndKeepsPresence) {
  pass(t0_, window("A", "a"));
  pass(t0_ + 60000, window("A", "a"));
  pass(t0_ + 65000, std::nullopt);
  ASSERT_EQ(spans(t0_).size(), 1u);
  EXPECT_FALSE(loop_.open_span());
  EXPECT_EQ(published(), std::make_pair(t0_, t0_ + 65000));
}

TEST_F(LoopTest, EmptyClassKeepsThePublishedPresence) {
  pass(t0_, window("A", "a"));
  pass(t0_ + 60000, window("A", "a"));
  pass(t0_ + 65000, window(" \t ", "title"));
  ASSERT_EQ(spans(t0_).size(), 1u);
  EXPECT_FALSE(loop_.open_span());
  // The interval goes on, but what readers see is the previous pass's publication.
  EXPECT_EQ(loop_.open_interval()->end_ts, t0_ + 65000);
  EXPECT_EQ(published(), std::make_pair(t0_, t0_ + 60000));
}

TEST_F(LoopTest, MidnightSplitsPresenceButNotTheSpan) {
  const Timestamp before = testing::local_time_ms(2026, 7, 15, 23, 58, 30);
  const Timestamp after = testing::local_time_ms(2026, 7, 16, 0, 0, 20);
  pass(before, window("Editor", "notes"));
  pass(before + 60000, window("Editor", "notes"));
  // 50 s after the previous sample: no gap. The last input, 30 s ago, was still on the old
  // day, yet the old interval ends where it was and the new one starts at the sample.
  pass(after, window("Editor", "notes"), 30000);
  pass(after + 60000, window("Editor", "notes"));
  EXPECT_EQ(published(), std::make_pair(after, after + 60000));

  auto old_day = presence(before);
  ASSERT_EQ(old_day.size(), 1u);
  EXPECT_EQ(old_day[0].start_ts, before);
  EXPECT_EQ(old_day[0].end_ts, before + 60000);

  watcher_->tracking_enabled = false;
  pass(after + 65000, window("Editor", "notes"));
  auto s = spans(before);
  ASSERT_EQ(s.size(), 1u);
  expect_span(s[0], "Editor", "notes", "editor::notes", before, after + 60000);
  EXPECT_TRUE(spans(after).empty());
  ASSERT_EQ(presence(after).size(), 1u);
  EXPECT_EQ(presence(after)[0].start_ts, after);
}

TEST_F(LoopTest, ClockSetBackOnTheSameDayMovesNoEndBack) {
  pass(t0_, window("A", "a"));
  pass(t0_ + 60000, window("A", "a"));
  pass(t0_ + 120000, window("A", "a"));
  const Timestamp back = t0_ - 3600000;
  pass(back, window("A", "a"));
  EXPECT_EQ(watcher_->last_sample_ts.load(), back);
  EXPECT_EQ(loop_.open_span()->start_ts, t0_);
  EXPECT_EQ(loop_.open_span()->end_ts, t0_ + 120000);
  EXPECT_EQ(published(), std::make_pair(t0_, t0_ + 120000));
  EXPECT_TRUE(presence(t0_).empty());
}

TEST_F(LoopTest, ClockSetBackAcrossMidnightStartsANewInterval) {
  const Timestamp morning = testing::local_time_ms(2026, 7, 16, 0, 30);
  const Timestamp evening = testing::local_time_ms(2026, 7, 15, 23, 45);
  pass(morning, window("A", "a"));
  pass(morning + 60000, window("A", "a"));
  pass(evening, window("A", "a"));
  ASSERT_EQ(presence(morning).size(), 1u);
  EXPECT_EQ(presence(morning)[0].end_ts, morning + 60000);
  EXPECT_EQ(published(), std::make_pair(evening, evening));
  EXPECT_EQ(loop_.open_span()->start_ts, morning);  // same key: the span goes on
}

TEST_F(LoopTest, SuspendClosesAtOldEndsThenIdleDecides) {
  work(t0_, t0_ + 120000, window("A", "a"));
  const Timestamp resumed = t0_ + 120000 + 600000;
  pass(resumed, window("A", "a"), 600000);  // idle across the suspend: a stop pass
  ASSERT_EQ(spans(t0_).size(), 1u);
  EXPECT_EQ(spans(t0_)[0].end_ts, t0_ + 120000);
  ASSERT_EQ(presence(t0_).size(), 1u);
  EXPECT_EQ(presence(t0_)[0].end_ts, t0_ + 120000);
  EXPECT_EQ(published(), std::make_pair(Timestamp{0}, Timestamp{0}));

  // Another suspend, this time with fresh input on resume.
  pass(resumed + 5000, window("A", "a"), 1000);
  pass(resumed + 65000, window("A", "a"), 0);
  const Timestamp again = resumed + 65000 + 600000;
  pass(again, window("B", "b"), 20000);
  ASSERT_EQ(spans(t0_).size(), 2u);
  EXPECT_EQ(published(), std::make_pair(again - 20000, again - 20000));
  EXPECT_EQ(loop_.open_span()->start_ts, again);
}

TEST_F(LoopTest, TrackingOffStoresTheOpenSpan) {
  work(t0_, t0_ + 300000, window("A", "a"));
  watcher_->tracking_enabled = false;
  env_.calls.clear();
  pass(t0_ + 305000, window("A", "a"));
  EXPECT_EQ(env_.calls, (std::vector<std::string>{"sleep 5000", "now"}));
  ASSERT_EQ(spans(t0_).size(), 1u);
  EXPECT_EQ(spans(t0_)[0].end_ts - spans(t0_)[0].start_ts, 300000);
  EXPECT_EQ(published(), std::make_pair(Timestamp{0}, Timestamp{0}));
  EXPECT_EQ(watcher_->last_sample_ts.load(), t0_ + 305000);
}

TEST(SpawnWatcher, ReturnsAtOnceAndSamplesAfterTheFirstSleep) {
  // The thread is never joined and outlives the test; with tracking off it only stamps the
  // sample time and never touches the store or the desktop.
  testing::TempDir dir;
  auto store = open_store(dir.path());
  auto watcher = std::make_shared<Watcher>();
  const auto start = std::chrono::steady_clock::now();
  spawn_watcher(store, watcher);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
  EXPECT_EQ(watcher->last_sample_ts.load(), 0);
  ASSERT_TRUE(testing::eventually([&] { return watcher->last_sample_ts.load() != 0; },
                                  std::chrono::seconds(30)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4900));
  EXPECT_EQ(watcher->presence_start.load(), 0);
}

TEST(CloseSpan, StoresFromOneMinuteUnderTheStartDay) {
  testing::TempDir dir;
  auto store = open_store(dir.path());
  const Timestamp late = testing::local_time_ms(2026, 7, 15, 23, 59, 30);
  std::optional<Span> span = Span{"A", "t", "a::t", late, late + 60000};
  close_span(*store, span);
  EXPECT_FALSE(span);
  ASSERT_EQ(store->spans_for_day(day_key(late)).size(), 1u);

  span = Span{"A", "t", "a::t", late + 100000, late + 159999};
  close_span(*store, span);
  EXPECT_FALSE(span);
  EXPECT_TRUE(store->spans_for_day(day_key(late + 100000)).empty());
}

}  // namespace
}  // namespace corvane
