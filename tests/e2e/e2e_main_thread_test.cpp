// The window, web view and tray are touched on the main thread only, whoever asks and
// whenever: POST /open from the moment the agent starts, and later launches handed over on
// the bus while its setup still runs. A probe preloaded into the agent records the thread
// of every GTK, WebKit and indicator call it makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "harness.h"
#include "http_client.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// An address where nothing listens: the loader page stays on its offline notice.
std::string dead_url() { return "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/"; }

// A search path whose update-desktop-database takes 1.5 s, as a slow desktop database
// does, before the real one runs; the rest of the system's path follows it.
fs::path slow_tools(const fs::path& dir) {
  const fs::path bin = dir / "bin";
  fs::create_directories(bin);
  const fs::path tool = bin / "update-desktop-database";
  std::ofstream(tool) << "#!/bin/sh\nsleep 1.5\nexec /usr/bin/update-desktop-database \"$@\"\n";
  fs::permissions(tool, fs::perms::owner_all);
  return bin;
}

// Threads that each run `step` (with a count of their own) again and again until stopped;
// stopped and joined at the latest when the object goes.
class Repeaters {
 public:
  Repeaters(int threads, std::function<void(int)> step) : step_(std::move(step)) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this] {
        for (int i = 0; !stop_; ++i) step_(i);
      });
    }
  }
  ~Repeaters() { stop(); }
  void stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

 private:
  std::function<void(int)> step_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct ProbeReport {
  std::vector<std::string> on_main;     // functions seen on the main thread
  std::map<std::string, int> off_main;  // function: calls on other threads
  bool saw(const std::string& name) const {
    return std::find(on_main.begin(), on_main.end(), name) != on_main.end();
  }
};

ProbeReport read_report(const fs::path& file) {
  ProbeReport report;
  std::istringstream in(testing::read_file(file));
  std::string where, name;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    words >> where >> name;
    if (where == "main") report.on_main.push_back(name);
    if (where == "off") ++report.off_main[name];
  }
  return report;
}

TEST(MainThreadTest, OpenRequestsAndLaterLaunchesFromTheFirstMomentStayOnTheMainThread) {
  testing::TempDir tmp;
  const fs::path report_file = tmp.path() / "probe-report";
  const fs::path bin = slow_tools(tmp.path());
  Desktop desktop;
  const fs::path config = *desktop.env().at("XDG_CONFIG_HOME");
  // xdg-mime, the last step of setup, records the handler here.
  auto setup_done = [&] {
    return testing::read_file(config / "mimeapps.list").find("x-scheme-handler/corvane") !=
           std::string::npos;
  };

  // Browser clients that keep asking the agent to open a page, from before it starts.
  std::atomic<int> answered{0};
  std::atomic<int> answered_during_setup{0};
  Repeaters openers(4, [&](int i) {
    const bool during_setup = !setup_done();
    auto reply =
        desktop.bridge("POST", "/open", "{\"path\":\"/page" + std::to_string(i % 2) + "\"}");
    if (reply && reply->status == 200) {
      ++answered;
      if (during_setup) ++answered_during_setup;
    } else {
      testing::sleep_ms(2);
    }
  });

  const char* path = std::getenv("PATH");
  desktop.start({{"CORVANE_APP_URL", dead_url()},
                 {"LD_PRELOAD", CORVANE_MAIN_THREAD_PROBE},
                 {"CORVANE_THREAD_PROBE_REPORT", report_file.string()},
                 {"PATH", bin.string() + ":" + (path ? path : "/usr/bin:/bin")}});

  // Once the bridge listens, setup has begun and the bus name is owned: later launches are
  // handed over while setup still waits for the desktop database.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return testing::HttpConnection(static_cast<uint16_t>(desktop.bridge_port())).connected();
      },
      60s))
      << desktop.stderr_text();
  int launches_during_setup = 0;
  for (int i = 0; i < 3 && !setup_done(); ++i) {
    EXPECT_EQ(desktop.launch_again({"corvane://auth?code=" + std::to_string(i)}), 0);
    EXPECT_EQ(desktop.launch_again(), 0);
    if (!setup_done()) ++launches_during_setup;
  }

  ASSERT_TRUE(testing::eventually(setup_done, 60s)) << desktop.stderr_text();
  ASSERT_TRUE(desktop.find_window("Corvane Desktop")) << desktop.stderr_text();
  // Settled: the queued work has run and later requests are served by the running loop.
  const int answered_at_settle = answered;
  testing::sleep_ms(2000);
  openers.stop();
  EXPECT_GT(answered, answered_at_settle);
  EXPECT_GT(answered_during_setup, 0);
  EXPECT_GT(launches_during_setup, 0);
  EXPECT_TRUE(desktop.process().running()) << desktop.stderr_text();
  desktop.stop();

  ProbeReport report = read_report(report_file);
  // The probe was loaded, GTK was initialised on the main thread, and the window work of
  // /open and of the launches went through the probed functions.
  for (const char* name :
       {"gtk_init_check", "gtk_main", "gtk_widget_show", "gtk_window_deiconify",
        "gtk_window_present_with_time", "webkit_web_view_get_uri",
        "webkit_web_view_evaluate_javascript", "app_indicator_new", "app_indicator_set_menu"}) {
    EXPECT_TRUE(report.saw(name)) << name << " was not seen on the main thread";
  }
  std::string off;
  for (const auto& [name, calls] : report.off_main) {
    off += " " + name + " (" + std::to_string(calls) + ")";
  }
  EXPECT_TRUE(report.off_main.empty()) << "called off the main thread:" << off;
}

}  // namespace
}  // namespace corvane::e2e
