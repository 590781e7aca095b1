// What the running agent keeps and serves: activity.db and its first-run time across two
// starts, the log file, the loopback bridge, and the watcher recording the focused window.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "http_client.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

void exec(const fs::path& db, const std::string& sql) {
  EXPECT_EQ(testing::run_sql(db, sql), std::nullopt);
}

std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/"; }

std::optional<std::string> setting(const fs::path& db, const std::string& key) {
  return testing::query_text(db, "SELECT value FROM settings WHERE key = '" + key + "'");
}

TEST(DataTest, FirstStartCreatesTheDatabaseAndLaterStartsKeepFirstRun) {
  Desktop desktop;
  const fs::path db = desktop.data_dir() / "activity.db";
  desktop.start({{"CORVANE_APP_URL", dead_url()}});
  std::optional<std::string> first;
  ASSERT_TRUE(
      testing::eventually([&] { return (first = setting(db, "firstRunTs")).has_value(); }, 60s))
      << desktop.stderr_text();
  EXPECT_FALSE(first->empty());
  EXPECT_EQ(first->find_first_not_of("0123456789"), std::string::npos) << *first;
  EXPECT_FALSE(setting(db, "trackingEnabled"));
  EXPECT_TRUE(fs::exists(desktop.data_dir() / "logs" / "Corvane Desktop.log"));

  // The bridge on CORVANE_BRIDGE_PORT.
  int status = 0;
  std::string health;
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto r = desktop.bridge("GET", "/health");
        if (!r) return false;
        status = r->status;
        health = r->body;
        return true;
      },
      30s));
  EXPECT_EQ(status, 200);
  auto body = nlohmann::json::parse(health, nullptr, false);
  EXPECT_EQ(body.value("app", ""), "corvane-desktop") << health;

  desktop.stop();
  desktop.start({{"CORVANE_APP_URL", dead_url()}});
  ASSERT_TRUE(desktop.find_window("Corvane Desktop")) << desktop.stderr_text();
  // Setup has run once the bridge answers again.
  EXPECT_TRUE(
      testing::eventually([&] { return desktop.bridge("GET", "/health").has_value(); }, 30s));
  EXPECT_EQ(setting(db, "firstRunTs"), first);
}

TEST(DataTest, WatcherRecordsTheFocusedWindow) {
  Desktop desktop;
  const fs::path db = desktop.data_dir() / "activity.db";
  // A first start makes the database; tracking is then switched on for the second.
  desktop.start({{"CORVANE_APP_URL", dead_url()}});
  ASSERT_TRUE(testing::eventually([&] { return setting(db, "firstRunTs").has_value(); }, 60s))
      << desktop.stderr_text();
  desktop.stop();
  exec(db, "INSERT OR REPLACE INTO settings(key, value) VALUES('trackingEnabled', '1')");

  FocusedWindows focus(desktop.display());
  focus.focus_new("probe-editor", "notes.txt - Probe Editor");
  desktop.start({{"CORVANE_APP_URL", dead_url()}});
  ASSERT_TRUE(desktop.find_window("Corvane Desktop")) << desktop.stderr_text();
  // A span is stored once it has lasted a minute and the focus moves on. The pointer moves
  // now and then, so that the user counts as present throughout.
  for (int i = 0; i < 35; ++i) {
    desktop.sh("xdotool mousemove " + std::to_string(100 + i * 7) + " 200");
    testing::sleep_ms(2000);
  }
  focus.focus_new("probe-terminal", "shell");
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto n = testing::query_text(db, "SELECT count(*) FROM spans WHERE app = 'probe-editor'");
        return n && *n != "0";
      },
      30s))
      << desktop.stderr_text();
}

}  // namespace
}  // namespace corvane::e2e
