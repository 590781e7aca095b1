// The shell's handle asked from another thread while setup still runs on the main thread, in
// a real GTK window and web view under Xvfb: the work waits for the main loop and runs on the
// main thread; an answer that needs the main thread comes within its time limit.
#include "platform/shell.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/app_context.h"
#include "support.h"

namespace corvane::platform {
namespace {

TEST(ShellTest, HandleWorkAskedDuringSetupWaitsForTheMainLoopAndRunsOnTheMainThread) {
  testing::Xvfb xvfb;
  testing::TempDir dir;
  testing::use_webview_environment(xvfb.display(), dir.path());
  AppContext context = build_app_context(builtin_assets());
  context.window.visible = false;

  const std::thread::id main_thread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::thread::id> refreshed_on;  // the thread of each refresh, in order
  size_t refreshed_during_setup = 0;
  std::optional<std::string> url_on_main, url_off_main;

  Shell shell;
  shell.set_refresh_tray_menu([&] {
    std::lock_guard<std::mutex> lock(mu);
    refreshed_on.push_back(std::this_thread::get_id());
  });
  shell.set_setup([&](Shell& s) -> Result<void> {
    std::shared_ptr<AppHandle> app = s.handle();
    // On the main thread the page address is read at once, loop or not.
    url_on_main = app->window_url();
    // Another thread's requests wait while setup runs: this thread is blocked in join(),
    // so the address cannot be read in time, and nothing may run on the asking thread.
    std::thread asker([&] {
      for (int i = 0; i < 3; ++i) app->refresh_tray_menu();
      url_off_main = app->window_url();
      app->exit(7);
    });
    asker.join();
    std::lock_guard<std::mutex> lock(mu);
    refreshed_during_setup = refreshed_on.size();
    return {};
  });

  Result<int> code = shell.run(std::move(context));
  ASSERT_TRUE(code.ok()) << code.error();
  // The exit asked last ran in the loop, after the three refreshes.
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(refreshed_during_setup, 0u);
  ASSERT_EQ(refreshed_on.size(), 3u);
  for (std::thread::id id : refreshed_on) EXPECT_EQ(id, main_thread);
  EXPECT_EQ(url_on_main, asset_url("index.html"));
  EXPECT_EQ(url_off_main, std::nullopt);
}

}  // namespace
}  // namespace corvane::platform
