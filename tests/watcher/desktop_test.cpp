#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "store/store.h"
#include "support.h"
#include "watcher/probes/probes.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;

// The real probes on the test's own X server, a clock that moves 5 s per pass, and a sleep
// of a few milliseconds.
class DesktopEnv final : public WatcherEnv {
 public:
  DesktopEnv(std::string display, Timestamp start) : display_(std::move(display)), now_(start) {
    probe_env_.display = display_;
  }
  Timestamp now() override { return now_; }
  void sleep(milliseconds d) override {
    now_ += d.count();
    testing::sleep_ms(5);
  }
  Result<milliseconds> idle_time() override { return probes::x11_idle_time(display_.c_str()); }
  std::optional<ActiveWindow> active_window() override {
    return probes::choose_active_window(probe_env_, probes::system_window_backends());
  }

 private:
  std::string display_;
  Timestamp now_;
  probes::ProbeEnv probe_env_;
};

class DesktopTest : public ::testing::Test {
 protected:
  testing::Process::Env display_env() const { return {{"DISPLAY", xvfb_.display()}}; }

  // The id of the first window whose class matches `cls`, as xdotool finds it.
  std::string find_window(const std::string& cls) {
    std::string id;
    bool found = testing::eventually(
        [&] {
          auto out = dir_.path() / ("search-" + cls);
          std::filesystem::remove(out);
          testing::Process p({"xdotool", "search", "--onlyvisible", "--class", cls}, display_env(),
                             out);
          p.wait(std::chrono::seconds(20));
          std::ifstream in(out);
          std::getline(in, id);
          return !id.empty();
        },
        std::chrono::seconds(90));
    if (!found)
      throw std::runtime_error("no window of class " + cls + "; clients said: " + client_log());
    return id;
  }

  // Gives `id` the focus through the window manager and waits until the probe sees `cls`.
  void focus(const std::string& id, const std::string& cls) {
    probes::ProbeEnv env;
    env.display = xvfb_.display();
    ASSERT_TRUE(testing::eventually(
        [&] {
          testing::run({"xdotool", "windowactivate", id}, display_env());
          auto w = probes::choose_active_window(env, probes::system_window_backends());
          return w && w->class_name == cls;
        },
        std::chrono::seconds(30)))
        << "focus did not reach " << cls;
    // Fresh input, so the idle time stays small.
    testing::run({"xdotool", "mousemove", "5", "5"}, display_env());
  }

  // What the X clients wrote to standard error, for a failure message.
  std::string client_log() const {
    std::ifstream in(dir_.path() / "clients.log");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path client_log_path() const { return dir_.path() / "clients.log"; }

  testing::TempDir dir_;
  testing::Xvfb xvfb_;
};

TEST_F(DesktopTest, WatcherRecordsFocusMovingBetweenRealClients) {
  testing::Process wm({"openbox", "--sm-disable"}, display_env());
  // A client that maps its window while the window manager is still starting can be left
  // unmapped for good, so the clients start once the manager has announced itself.
  ASSERT_TRUE(testing::eventually(
      [&] {
        auto out = dir_.path() / "wm-check";
        std::filesystem::remove(out);
        testing::Process p({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}, display_env(), out);
        p.wait(std::chrono::seconds(20));
        std::ifstream in(out);
        std::string line;
        std::getline(in, line);
        return line.find("window id") != std::string::npos;
      },
      std::chrono::seconds(60)))
      << "the window manager did not start";
  testing::Process term(
      {"xterm", "-class", "Corvterm", "-xrm", "XTerm*utf8Title: true", "-e", "sh", "-c",
       "printf '\\033]2;(3) Build log \xe2\x80\x93 Corvterm\\007'; exec sleep 600"},
      display_env(), {}, client_log_path());
  testing::Process note({"xmessage", "-name", "notice", "Hello from the desktop test"},
                        display_env(), {}, client_log_path());
  const std::string term_id = find_window("Corvterm");
  const std::string note_id = find_window("Xmessage");

  auto store = open_store(dir_.path() / "data");
  auto watcher = std::make_shared<Watcher>();
  watcher->tracking_enabled = true;
  const Timestamp start = testing::local_time_ms(2026, 7, 15, 10, 0);
  DesktopEnv env(xvfb_.display(), start);
  ActivityLoop loop(store, watcher, env);

  // xterm sets its title from the escape sequence a moment after mapping.
  probes::ProbeEnv probe_env;
  probe_env.display = xvfb_.display();
  focus(term_id, "Corvterm");
  ASSERT_TRUE(testing::eventually([&] {
    auto w = probes::choose_active_window(probe_env, probes::system_window_backends());
    return w && !w->title.empty();
  }));
  for (int i = 0; i < 20; ++i) loop.run_pass();

  focus(note_id, "Xmessage");
  for (int i = 0; i < 20; ++i) loop.run_pass();

  focus(term_id, "Corvterm");
  for (int i = 0; i < 3; ++i) loop.run_pass();  // too short to be stored
  watcher->paused = true;
  loop.run_pass();

  auto spans = store->spans_for_day(day_key(start));
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].app, "Corvterm");
  EXPECT_EQ(spans[0].title, "Build log");
  EXPECT_EQ(spans[0].signal_key, "corvterm::build log");
  EXPECT_EQ(spans[0].start_ts, start + 5000);
  // Xt clients set only WM_NAME; with a window manager that knows _NET_WM_NAME the title
  // is empty and the key is the class alone.
  EXPECT_EQ(spans[1].app, "Xmessage");
  EXPECT_EQ(spans[1].title, "");
  EXPECT_EQ(spans[1].signal_key, "xmessage");
  EXPECT_EQ(spans[1].start_ts, start + 5000 * 21);
  EXPECT_LE(spans[0].end_ts, spans[1].start_ts);
  EXPECT_GE(spans[0].end_ts - spans[0].start_ts, 60000);

  auto presence = store->presence_for_day(day_key(start));
  ASSERT_EQ(presence.size(), 1u);
  EXPECT_GE(presence[0].end_ts - presence[0].start_ts, 180000);
  EXPECT_TRUE(watcher->titles_visible.load());
}

}  // namespace
}  // namespace corvane
