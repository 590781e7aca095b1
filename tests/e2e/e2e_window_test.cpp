// The window under Xvfb: its settings, a close request, the loader page's offline notice,
// a second launch, and a setup step that fails.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "harness.h"
#include "http_client.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An address where nothing listens: every fetch of the loader page fails at once.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/"; }

TEST(WindowTest, OpensWithItsSettingsAndHidesOnClose) {
  Desktop desktop;
  desktop.start({{"CORVANE_APP_URL", dead_url()}});
  auto win = desktop.find_window("Corvane Desktop");
  ASSERT_TRUE(win) << desktop.stderr_text();

  ASSERT_TRUE(testing::eventually([&] {
    auto g = window_geometry(desktop.display(), *win);
    return g && g->width == 1280 && g->height == 860 && g->mapped;
  }));
  std::string props = desktop.sh("xprop -id " + std::to_string(*win));
  EXPECT_NE(props.find("_NET_WM_NAME(UTF8_STRING) = \"Corvane Desktop\""), std::string::npos)
      << props;
  // The 32x32 window icon: width, height, then the pixels.
  EXPECT_NE(props.find("_NET_WM_ICON(CARDINAL) = \tIcon (32 x 32)"), std::string::npos) << props;
  // A taskbar entry, and nothing above, fullscreen or maximized.
  EXPECT_EQ(props.find("_NET_WM_STATE_SKIP_TASKBAR"), std::string::npos) << props;
  EXPECT_EQ(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
  EXPECT_EQ(props.find("_NET_WM_STATE_FULLSCREEN"), std::string::npos) << props;
  // Resizable: no fixed minimum equal to the maximum.
  std::string hints = desktop.sh("xprop -id " + std::to_string(*win) + " WM_NORMAL_HINTS");
  EXPECT_EQ(hints.find("program specified maximum size"), std::string::npos) << hints;
  // Exactly one window of the agent.
  std::string all = desktop.sh("xdotool search --onlyvisible --name 'Corvane'");
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), 1) << all;

  ASSERT_TRUE(request_close(desktop.display(), *win));
  EXPECT_TRUE(testing::eventually([&] { return window_hidden(desktop.display(), *win); }));
  testing::sleep_ms(500);
  EXPECT_TRUE(desktop.process().running());
  // The hidden window is the same one: it is still there, only unmapped.
  EXPECT_TRUE(window_geometry(desktop.display(), *win));
}

TEST(WindowTest, LoaderRetriesWithGrowingWaitsAndShowsOfflineFromTheSecondFailure) {
  ResettingServer dead;
  Desktop desktop;
  desktop.start({{"CORVANE_APP_URL", "http://127.0.0.1:" + std::to_string(dead.port()) + "/"}});
  auto win = desktop.find_window("Corvane Desktop");
  ASSERT_TRUE(win) << desktop.stderr_text();

  // The light background is #f8fafc. The spinner alone leaves a few hundred pixels unlike
  // it; the two lines of the notice add well over a thousand.
  constexpr unsigned kBackground = 0xf8fafc;
  auto drawn = [&] { return pixels_unlike(desktop.display(), *win, kBackground).value_or(0); };
  ASSERT_TRUE(testing::eventually([&] { return dead.attempts().size() >= 1; }, 60s));
  // After the first failure: the spinner only, for about three seconds.
  // Painted: mostly background (an unpainted window is black), with the spinner on it.
  long spinner = 0;
  ASSERT_TRUE(testing::eventually(
      [&] {
        spinner = drawn();
        return spinner > 50 && spinner < 100000;
      },
      30s));
  EXPECT_LT(spinner, 700);
  // Until the second attempt, nothing but the spinner.
  int samples = 0;
  while (dead.attempts().size() == 1 && samples < 20) {
    EXPECT_LT(drawn(), spinner + 1000) << "notice shown after the first failure";
    ++samples;
    testing::sleep_ms(100);
  }

  ASSERT_TRUE(testing::eventually([&] { return dead.attempts().size() >= 3; }, 60s));
  EXPECT_GT(drawn(), spinner + 1000) << "the notice shows from the second failure on";
  auto a = dead.attempts();
  EXPECT_GE(a[1] - a[0], 2800ms);
  EXPECT_LT(a[1] - a[0], 6000ms);
  EXPECT_GE(a[2] - a[1], 5800ms);
  EXPECT_LT(a[2] - a[1], 9000ms);
}

TEST(WindowTest, LoaderFollowsADarkDesktop) {
  Desktop desktop;
  desktop.start({{"CORVANE_APP_URL", dead_url()}, {"GTK_THEME", "Adwaita:dark"}});
  auto win = desktop.find_window("Corvane Desktop");
  ASSERT_TRUE(win) << desktop.stderr_text();
  // Mostly the dark background #0f172a once painted.
  EXPECT_TRUE(testing::eventually(
      [&] { return pixels_unlike(desktop.display(), *win, 0x0f172a).value_or(1 << 30) < 5000; },
      30s));
}

TEST(WindowTest, InAppPathOfTheBuiltInOriginAnswersTheLoaderPage) {
  ResettingServer dead;
  Desktop desktop;
  desktop.start({{"CORVANE_APP_URL", "http://127.0.0.1:" + std::to_string(dead.port()) + "/"}});
  ASSERT_TRUE(desktop.find_window("Corvane Desktop")) << desktop.stderr_text();
  ASSERT_TRUE(testing::eventually([&] { return dead.attempts().size() == 1; }, 60s));

  // The bridge sends the window to an in-app path while the loader page shows. No asset has
  // that path: the loader page comes again and counts its attempts from one, so the wait
  // after its first failure is three seconds again, not the six of the page it replaced.
  testing::sleep_ms(1500);  // halfway to the replaced page's next attempt
  ASSERT_TRUE(testing::eventually(
      [&] { return desktop.bridge("POST", "/open", R"({"path":"/timesheets/week"})").has_value(); },
      30s));
  ASSERT_TRUE(testing::eventually([&] { return dead.attempts(200ms).size() >= 3; }, 30s));
  auto a = dead.attempts(200ms);
  EXPECT_LT(a[2] - a[1], 4500ms);
}

TEST(WindowTest, CrashedWebProcessBringsTheLoaderPageBack) {
  ResettingServer dead;
  Desktop desktop;
  desktop.start({{"CORVANE_APP_URL", "http://127.0.0.1:" + std::to_string(dead.port()) + "/"}});
  ASSERT_TRUE(desktop.find_window("Corvane Desktop")) << desktop.stderr_text();
  ASSERT_TRUE(testing::eventually([&] { return dead.attempts().size() >= 1; }, 60s));

  // The page's web process is a child of the agent.
  auto pids = testing::child_processes(desktop.process().pid(), "WebKitWebProcess");
  ASSERT_FALSE(pids.empty());
  for (pid_t pid : pids) kill(pid, SIGKILL);
  const size_t before = dead.attempts().size();
  // Killed, the page attempts nothing more; reloaded, the loader starts over.
  EXPECT_TRUE(testing::eventually([&] { return dead.attempts().size() >= before + 2; }, 30s));
  EXPECT_TRUE(desktop.process().running());
}

TEST(WindowTest, SecondLaunchHandsOverAndEnds) {
  Desktop desktop;
  desktop.start({{"CORVANE_APP_URL", dead_url()}});
  ASSERT_TRUE(desktop.find_window("Corvane Desktop")) << desktop.stderr_text();
  EXPECT_EQ(desktop.launch_again(), 0);
  EXPECT_TRUE(desktop.process().running());
}

TEST(WindowTest, AnUnusableRuntimeFolderPutsTheTrayImageInTheCache) {
  Desktop desktop;
  const fs::path file = desktop.home() / "not-a-folder";
  std::ofstream(file) << "x";
  desktop.start({{"CORVANE_APP_URL", dead_url()}, {"XDG_RUNTIME_DIR", file.string()}});
  ASSERT_TRUE(desktop.find_window("Corvane Desktop")) << desktop.stderr_text();
  // The link handler entry is written after the tray is up.
  const fs::path entry =
      desktop.home() / ".local/share/applications/corvane-desktop-handler.desktop";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(entry); }, 60s)) << desktop.stderr_text();
  const fs::path cache = fs::path(desktop.env().at("XDG_CACHE_HOME").value());
  EXPECT_TRUE(fs::exists(cache / "corvane-desktop" / "tray-main.png"));
  testing::sleep_ms(500);
  EXPECT_TRUE(desktop.process().running()) << desktop.stderr_text();
}

TEST(WindowTest, FailingSetupStepEndsStartUpWithItsError) {
  struct Case {
    const char* what;
    std::function<testing::Process::Env(const Desktop&)> env;
  };
  const Case cases[] = {
      {"xdg-mime missing from the search path",
       [](const Desktop& d) {
         // A search path with update-desktop-database but without xdg-mime.
         fs::path bin = d.home() / "bin";
         fs::create_directories(bin);
         fs::create_symlink("/usr/bin/update-desktop-database", bin / "update-desktop-database");
         return testing::Process::Env{{"PATH", bin.string()}};
       }},
      {"log folder that cannot be made",
       [](const Desktop& d) {
         fs::path file = d.home() / "plain-file";
         std::ofstream(file) << "x";
         return testing::Process::Env{{"XDG_DATA_HOME", (file / "data").string()}};
       }},
  };
  for (const Case& c : cases) {
    Desktop desktop;
    testing::Process::Env env = c.env(desktop);
    env["CORVANE_APP_URL"] = dead_url();
    desktop.start(env);
    auto code = desktop.process().wait(60s);
    ASSERT_TRUE(code) << c.what;
    EXPECT_NE(*code, 0) << c.what;
    const std::string err = desktop.stderr_text();
    const std::string prefix = "Failed to setup app: error encountered during setup hook: ";
    auto at = err.find(prefix);
    ASSERT_NE(at, std::string::npos) << c.what << "\n" << err;
    // The step's own error follows on the same line.
    EXPECT_GT(err.find('\n', at), at + prefix.size()) << c.what << "\n" << err;
  }
}

}  // namespace
}  // namespace corvane::e2e
