#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <time.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "store/store.h"
#include "support.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using testing::utc_time_ms;

// The same focused window and no idle time at whatever time the test sets.
class SteadyEnv final : public WatcherEnv {
 public:
  Timestamp t = 0;
  std::optional<ActiveWindow> win;

  Timestamp now() override { return t; }
  void sleep(milliseconds) override {}
  Result<milliseconds> idle_time() override { return milliseconds(0); }
  std::optional<ActiveWindow> active_window() override { return win; }
};

// This binary is its own process with no other threads, so changing its environment and its
// mount namespace touches no other test and races no reader.
class ZoneTest : public ::testing::Test {
 protected:
  ZoneTest() : store_(open_store(dir_.path())), watcher_(std::make_shared<Watcher>()) {
    watcher_->tracking_enabled = true;
  }

  void pass(Timestamp t, const char* app) {
    env_.t = t;
    ActiveWindow w;
    w.class_name = app;
    w.title = "t";
    env_.win = w;
    loop_.run_pass();
  }

  // Works from 21:00 UTC on 2026-07-15 under a zone at UTC, has `change` move the zone to
  // UTC+2 while the loop sleeps before the 22:00 sample (local midnight in the new zone), then
  // switches windows at 22:05 and pauses after 22:10. Nobody but the loop looks the zone up.
  void work_across(const std::function<void()>& change) {
    const Timestamp start = utc_time_ms(2026, 7, 15, 21, 0);
    const Timestamp changed = utc_time_ms(2026, 7, 15, 22, 0);
    const Timestamp switched = utc_time_ms(2026, 7, 15, 22, 5);
    const Timestamp end = utc_time_ms(2026, 7, 15, 22, 10);
    for (Timestamp t = start; t < changed; t += 5000) pass(t, "Editor");
    change();
    pass(changed, "Editor");
    // The very first pass in the new zone sees its midnight and opens a new interval.
    EXPECT_EQ(watcher_->presence_start.load(), changed);
    for (Timestamp t = changed + 5000; t < switched; t += 5000) pass(t, "Editor");
    for (Timestamp t = switched; t <= end; t += 5000) pass(t, "Browser");
    watcher_->paused = true;
    pass(end + 5000, "Browser");

    // 21:00 to 22:00 UTC is 23:00 to midnight on the 15th in the new zone; later is the 16th.
    auto before = store_->presence_for_day("2026-07-15");
    auto after = store_->presence_for_day("2026-07-16");
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(before[0].start_ts, start);
    EXPECT_EQ(before[0].end_ts, changed - 5000);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].start_ts, changed);
    EXPECT_EQ(after[0].end_ts, end);

    auto editor = store_->spans_for_day("2026-07-15");
    auto browser = store_->spans_for_day("2026-07-16");
    ASSERT_EQ(editor.size(), 1u);
    EXPECT_EQ(editor[0].app, "Editor");
    EXPECT_EQ(editor[0].start_ts, start);
    EXPECT_EQ(editor[0].end_ts, switched - 5000);
    ASSERT_EQ(browser.size(), 1u);
    EXPECT_EQ(browser[0].app, "Browser");
    EXPECT_EQ(browser[0].start_ts, switched);
    EXPECT_EQ(browser[0].end_ts, end);
  }

  testing::TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Watcher> watcher_;
  SteadyEnv env_;
  ActivityLoop loop_{store_, watcher_, env_};
};

TEST_F(ZoneTest, LoopFollowsTzChangedWhileItRuns) {
  setenv("TZ", "UTC", 1);
  tzset();
  work_across([] { setenv("TZ", "<+02>-2", 1); });
}

// Binds `zone` over /etc/localtime as this process alone sees it (through a symlink the bind
// lands on its target). Empty text when done, else why not.
std::string bind_zone_file(const std::filesystem::path& zone) {
  if (mount(zone.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) != 0) {
    return std::string("bind over /etc/localtime: ") + std::strerror(errno);
  }
  return std::string();
}

TEST_F(ZoneTest, LoopFollowsZoneFileReplacedWhileItRuns) {
  // Copies, so that a bind never lands on its own source whatever /etc/localtime points to.
  const std::filesystem::path utc = dir_.path() / "utc";
  const std::filesystem::path plus2 = dir_.path() / "plus2";
  std::error_code ec;
  std::filesystem::copy_file("/usr/share/zoneinfo/Etc/UTC", utc, ec);
  if (!ec) std::filesystem::copy_file("/usr/share/zoneinfo/Etc/GMT-2", plus2, ec);
  ASSERT_FALSE(ec) << "zone files of tzdata: " << ec.message();

  // The host's /etc/localtime stays as it is: the binds live in a mount namespace of this
  // process, and only after its mounts stopped propagating to the host's.
  if (unshare(CLONE_NEWNS) != 0) {
    GTEST_SKIP() << "no mount namespace of its own here: " << std::strerror(errno);
  }
  ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
      << "make the mounts private: " << std::strerror(errno);
  const std::string bound = bind_zone_file(utc);
  if (!bound.empty()) GTEST_SKIP() << bound;

  unsetenv("TZ");
  tzset();
  // A second bind over the first is a new file at the same path, as a replaced zone file is.
  work_across([&] { ASSERT_EQ(bind_zone_file(plus2), ""); });
}

}  // namespace
}  // namespace corvane
