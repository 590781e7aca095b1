// The window and idle probes against a real KWin (headless kwin_wayland with Xwayland), with
// real clients: weston-terminal as a native Wayland client and xterm through Xwayland.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "kwin_probe_env.h"
#include "kwin_session.h"
#include "support.h"
#include "watcher/probes/probes.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;
using testing::KwinSession;
using testing::KwinUnavailable;
using testing::probe_env_of;
using testing::Process;
using testing::read_file;

// The script objects KWin serves now (/<id> on KWin 5, /Scripting/Script<id> on KWin 6).
std::vector<std::string> script_objects(const std::string& address) {
  std::vector<std::string> found;
  // A connection of its own, not GLib's shared one, so it can be closed here without touching
  // other users of the bus.
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  // A non-empty result, so that a caller waiting for the list to become empty does not take an
  // unreachable bus for success.
  if (c == nullptr) return {"no bus"};
  // Both parents are asked, since either generation may be running. One that gives no answer is
  // skipped.
  for (const char* parent : {"/", "/Scripting"}) {
    // Without auto-start, the question itself cannot make the bus launch KWin.
    GVariant* r = g_dbus_connection_call_sync(
        c, "org.kde.KWin", parent, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr,
        G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, nullptr);
    if (r == nullptr) continue;
    const gchar* xml = nullptr;
    // "&s" borrows the text from the reply, so `r` must stay referenced until the XML has been
    // parsed.
    g_variant_get(r, "(&s)", &xml);
    GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
    // XML that does not parse leaves `info` null and the loop does not run. The child list itself
    // may also be null.
    for (GDBusNodeInfo** n = info != nullptr ? info->nodes : nullptr; n && *n; ++n) {
      const std::string name = (*n)->path;
      // At the root only an all-digit name counts, so "12" is a script and "Scripting" is not.
      // Below /Scripting the prefix decides, as in "Script12".
      const bool script =
          std::string(parent) == "/"
              ? !name.empty() && name.find_first_not_of("0123456789") == std::string::npos
              : name.rfind("Script", 0) == 0;
      if (script) found.push_back(std::string(parent) + "/" + name);
    }
    if (info != nullptr) g_dbus_node_info_unref(info);
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return found;
}

// One KWin serves the whole suite, so windows and input from one test can still be seen at the
// start of the next. Clients and their logs belong to the single test.
class RealKwinTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    try {
      // When KWin cannot run, the pointer stays null and the reason is kept, which SetUp() turns
      // into a skip of each test.
      kwin_ = new KwinSession;
    } catch (const KwinUnavailable& e) {
      unavailable_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete kwin_;
    kwin_ = nullptr;
  }
  void SetUp() override {
    // A skip in SetUp() keeps the test body from running, so the bodies use kwin_ without checking
    // it.
    if (kwin_ == nullptr) GTEST_SKIP() << "KWin cannot run here: " << unavailable_;
  }

  std::unique_ptr<Process> start_client(const std::vector<std::string>& argv) {
    // Both output streams share one log named after the program, which the tests print when no
    // window appears. The returned pointer owns the client, so the caller holds it for as long as
    // the window is needed.
    auto log = dir_.path() / (argv[0] + ".log");
    return std::make_unique<Process>(argv, kwin_->client_env(), log, log);
  }

  // Waits until the backend choice reports a window of `pid` (with the title `title` when
  // given: a new window may be reported before its title is read); nothing, with a failure
  // naming what was reported instead, when none comes.
  std::optional<ActiveWindow> focused_window_of(pid_t pid, const std::string& title = {}) {
    // Declared outside the lambda so that the last answer is still there for the failure message.
    std::optional<ActiveWindow> w;
    const bool found = testing::eventually(
        [&] {
          // Asks through the full backend choice, so a fallback's answer would be accepted here
          // too if its pid matched.
          w = probes::choose_active_window(probe_env_of(*kwin_), probes::system_window_backends());
          return w && w->pid == static_cast<uint32_t>(pid) && (title.empty() || w->title == title);
        },
        std::chrono::seconds(20));
    if (found) return w;
    ADD_FAILURE() << "reported instead: "
                  << (w ? w->class_name + " of pid " + std::to_string(w->pid) : "no window");
    return std::nullopt;
  }

  static KwinSession* kwin_;
  static std::string unavailable_;
  testing::TempDir dir_;
};

KwinSession* RealKwinTest::kwin_ = nullptr;
std::string RealKwinTest::unavailable_;

TEST_F(RealKwinTest, FocusedNativeWaylandClient) {
  auto terminal = start_client({"weston-terminal"});
  auto w = focused_window_of(terminal->pid());
  ASSERT_TRUE(w) << read_file(dir_.path() / "weston-terminal.log");
  EXPECT_EQ(w->class_name, "org.freedesktop.weston.wayland-terminal");
  EXPECT_FALSE(w->title.empty());
  EXPECT_FALSE(w->window_id.empty());
  EXPECT_EQ(w->exe_path.filename(), "weston-terminal");
  // On the 1280x800 screen.
  EXPECT_GT(w->width, 100);
  EXPECT_GT(w->height, 100);
  EXPECT_GE(w->x, 0);
  EXPECT_GE(w->y, 0);
  // With the checks for zero above, this places the whole window on the screen and not just its
  // corner.
  EXPECT_LE(w->x + w->width, 1280);
  EXPECT_LE(w->y + w->height, 800);
}

TEST_F(RealKwinTest, FocusedXwaylandClient) {
  auto xterm = start_client({"xterm", "-T", "Corvane Xwayland term", "-class", "CorvaneTerm",
                             "-geometry", "80x24+40+30"});
  // Waits for the title as well, so the title check below does not race with KWin reading it.
  auto w = focused_window_of(xterm->pid(), "Corvane Xwayland term");
  ASSERT_TRUE(w) << read_file(dir_.path() / "xterm.log");
  EXPECT_EQ(w->title, "Corvane Xwayland term");
  // KWin reports the class of an X11 window in lower case.
  EXPECT_EQ(w->class_name, "corvaneterm");
  EXPECT_EQ(w->exe_path.filename(), "xterm");
  // The X server sees the same window where KWin placed it.
  auto x = probes::x11_active_window(kwin_->x_display().c_str());
  ASSERT_TRUE(x);
  EXPECT_EQ(x->pid, w->pid);
  // X keeps the spelling given to -class, where KWin's answer above has it in lower case.
  EXPECT_EQ(x->class_name, "CorvaneTerm");
  // Size and position must agree exactly, so both probes have to measure the same rectangle in the
  // same coordinates.
  EXPECT_EQ(x->width, w->width);
  EXPECT_EQ(x->height, w->height);
  EXPECT_EQ(x->x, w->x);
  EXPECT_EQ(x->y, w->y);
}

TEST_F(RealKwinTest, NothingFocused) {
  // No client is left from the other tests once KWin has seen them go.
  Result<ActiveWindow> w = err("not asked");
  EXPECT_TRUE(testing::eventually(
      [&] {
        w = probes::kwin_active_window(kwin_->bus_address());
        // This exact text means that KWin ran the script and had nothing to report. Any other
        // error would mean that the query itself failed.
        return !w.ok() && w.error() == "no active window";
      },
      std::chrono::seconds(10)))
      << (w.ok() ? w->class_name : w.error());
  // The backends tried after KWin must not come up with a window either.
  EXPECT_FALSE(
      probes::choose_active_window(probe_env_of(*kwin_), probes::system_window_backends()));
}

TEST_F(RealKwinTest, IdleTimeGrowsWithoutInputAndFallsAfterInput) {
  const auto env = probe_env_of(*kwin_);
  // Through Xwayland the X query could only fail: a value is the compositor's.
  auto first = probes::choose_idle_time(env);
  ASSERT_TRUE(first.ok()) << first.error();
  // Taken before the pointer moves, so the time measured from here is never shorter than the real
  // time since the input.
  const auto moved = Clock::now();
  ASSERT_TRUE(kwin_->move_pointer(3, 3));
  ASSERT_TRUE(testing::eventually([&] {
    auto idle = probes::choose_idle_time(env);
    return idle.ok() && *idle < milliseconds(1000);
  }));

  // Idle grows without input: waited for, since the compositor's report may come late.
  Result<milliseconds> idle = err("not asked");
  // 1500 ms lies above the 1000 ms bound just checked, so the value must really have grown since
  // the move.
  ASSERT_TRUE(testing::eventually([&] {
    idle = probes::choose_idle_time(env);
    return idle.ok() && *idle >= milliseconds(1500);
  })) << (idle.ok() ? std::to_string(idle->count()) : idle.error());
  // Read after the idle value, which again can only lengthen the span. With 1600 ms measured, an
  // idle time of 2000 passes the check below and 3000 fails, since the bound is 2600.
  const auto since_input = std::chrono::duration_cast<milliseconds>(Clock::now() - moved);
  // However late this thread woke, the idle time follows the time since the input, to within
  // the compositor's one-second steps.
  EXPECT_LE(*idle, since_input + milliseconds(1000)) << since_input.count();

  // A second input must bring the value down again from at least 1500 ms.
  ASSERT_TRUE(kwin_->move_pointer(-3, -3));
  Result<milliseconds> after = err("not asked");
  EXPECT_TRUE(testing::eventually([&] {
    after = probes::choose_idle_time(env);
    return after.ok() && *after < milliseconds(1000);
  })) << (after.ok() ? std::to_string(after->count()) : after.error());
}

TEST_F(RealKwinTest, XwaylandWithoutScreenSaverFailsQuietly) {
  // Keep a client connected so that Xwayland stays up between the queries.
  auto xterm = start_client({"xterm", "-T", "keeper"});
  ASSERT_TRUE(focused_window_of(xterm->pid()));
  testing::TempDir dir;
  const auto captured = dir.path() / "stderr";
  // Empties the buffer first, so that earlier text does not end up in the captured file.
  fflush(stderr);
  // The redirection is made on the descriptor itself, so it also catches what C libraries in this
  // process print. The duplicate is the way back.
  const int saved = dup(2);
  const int fd = ::open(captured.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  dup2(fd, 2);
  ::close(fd);
  // Results are only collected while stderr is redirected. A fatal assertion here would return
  // before the descriptor is restored.
  std::vector<std::string> errors;
  for (int i = 0; i < 3; ++i) {
    auto idle = probes::x11_idle_time(kwin_->x_display().c_str());
    errors.push_back(idle.ok() ? "ok" : idle.error());
  }
  // Flushed before switching back, so that buffered output from the probe lands in the file and is
  // noticed.
  fflush(stderr);
  dup2(saved, 2);
  ::close(saved);
  // Three equal answers show that repeating the query does not change the failure.
  EXPECT_EQ(errors, std::vector<std::string>(3, "Status not OK"));
  EXPECT_EQ(read_file(captured), "");
}

TEST_F(RealKwinTest, SeveralProcessesQueryingAtOnce) {
  auto terminal = start_client({"weston-terminal"});
  ASSERT_TRUE(focused_window_of(terminal->pid()));
  constexpr int kWorkers = 6;
  constexpr int kQueries = 30;
  std::vector<std::unique_ptr<Process>> workers;
  // All workers are started before the first is waited for, so their 6 times 30 queries overlap.
  for (int i = 0; i < kWorkers; ++i) {
    workers.push_back(std::make_unique<Process>(
        std::vector<std::string>{KWIN_QUERY_WORKER, kwin_->bus_address(), std::to_string(kQueries),
                                 std::to_string(terminal->pid())},
        Process::Env{}, dir_.path() / ("worker" + std::to_string(i)),
        dir_.path() / ("worker" + std::to_string(i) + ".err")));
  }
  for (int i = 0; i < kWorkers; ++i) {
    // A worker exits with 0 even when queries failed. The failures are in its report, read below.
    ASSERT_EQ(workers[i]->wait(std::chrono::seconds(120)), 0);
    std::istringstream report(read_file(dir_.path() / ("worker" + std::to_string(i))));
    std::string failed_word, slowest_word, first_error;
    // An empty report leaves -1 here, which fails the check for 0 instead of passing as no
    // failures.
    int failed = -1;
    double slowest_ms = -1;
    report >> failed_word >> failed >> slowest_word >> slowest_ms;
    // Skips the line break after the numbers. The second line is the first error and is empty when
    // every query succeeded.
    std::getline(report >> std::ws, first_error);
    EXPECT_EQ(failed, 0) << "worker " << i << ": " << first_error;
    // A query that waited for an answer that never comes would take the whole time limit.
    EXPECT_LT(slowest_ms, 3000) << "worker " << i;
  }
  // Every script was unloaded by its own query.
  std::vector<std::string> left;
  // Polled, since an unload may still be under way when the worker that asked for it has ended.
  EXPECT_TRUE(testing::eventually([&] {
    left = script_objects(kwin_->bus_address());
    return left.empty();
  })) << ::testing::PrintToString(left);
}

TEST(RealKwinGone, AClearErrorAndNoStartOnDemand) {
  std::unique_ptr<KwinSession> kwin;
  try {
    // Uses a session of its own, because it stops KWin and would spoil the one shared by the
    // suite.
    kwin = std::make_unique<KwinSession>();
  } catch (const KwinUnavailable& e) {
    GTEST_SKIP() << "KWin cannot run here: " << e.what();
  }
  // KWin has to have answered once, so that the failure after stop_kwin() is due to the stop and
  // not to a slow start.
  ASSERT_TRUE(testing::eventually([&] {
    auto w = probes::kwin_active_window(kwin->bus_address());
    return !w.ok() && w.error() == "no active window";
  }));
  kwin->stop_kwin();
  const auto start = Clock::now();
  auto w = probes::kwin_active_window(kwin->bus_address());
  // Well inside the query's time limit: nothing waited for an answer.
  EXPECT_LT(Clock::now() - start, probes::kKwinTimeLimit / 2);
  ASSERT_FALSE(w.ok());
  EXPECT_NE(w.error().find("KWin is not running"), std::string::npos) << w.error();
  EXPECT_FALSE(probes::choose_active_window(probe_env_of(*kwin), probes::system_window_backends()));
  // Gives a start on demand time to show itself before the marker is looked for.
  testing::sleep_ms(200);
  EXPECT_FALSE(std::filesystem::exists(kwin->autostart_marker()));
}

TEST(WaylandSocketPath, FromWaylandDisplayAndRuntimeDir) {
  struct Case {
    std::optional<std::string> wayland_display, xdg_runtime_dir;
    std::optional<std::filesystem::path> expected;
  };
  // An absolute display name is used as it stands and needs no runtime directory. A relative one
  // is joined to that directory, and without one, unset or empty, there is no path.
  const Case cases[] = {
      {std::nullopt, "/run/user/1000", std::nullopt},
      {"wayland-0", "/run/user/1000", "/run/user/1000/wayland-0"},
      {"/tmp/compositor.sock", std::nullopt, "/tmp/compositor.sock"},
      {"wayland-0", std::nullopt, std::nullopt},
      {"wayland-0", "", std::nullopt},
  };
  for (const Case& c : cases) {
    probes::ProbeEnv env;
    env.wayland_display = c.wayland_display;
    env.xdg_runtime_dir = c.xdg_runtime_dir;
    EXPECT_EQ(probes::wayland_socket_path(env), c.expected)
        << c.wayland_display.value_or("(unset)") << " in " << c.xdg_runtime_dir.value_or("(unset)");
  }
}

TEST(WaylandIdleFallback, CompositorWithoutTheProtocolOrNoSessionUsesX) {
  testing::TempDir runtime;
  // The XDG rules require the runtime directory to be accessible to its owner alone, so the mode
  // is set and not left to the umask.
  std::filesystem::permissions(runtime.path(), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  testing::Xvfb xvfb;
  probes::ProbeEnv env;
  env.display = xvfb.display();
  env.xdg_runtime_dir = runtime.path().string();

  auto x = probes::choose_idle_time(env);  // no Wayland session
  ASSERT_TRUE(x.ok()) << x.error();
  // The name resolves to a path where nothing listens, so the value has to come from the X server.
  env.wayland_display = "no-such-socket";
  auto missing = probes::choose_idle_time(env);
  EXPECT_TRUE(missing.ok()) << missing.error();

  gchar* weston_path = g_find_program_in_path("weston");
  // The skip comes only here because the checks above do not need weston.
  if (weston_path == nullptr) GTEST_SKIP() << "weston is not installed";
  g_free(weston_path);
  // It shares the probe's runtime directory, so its socket appears where wayland_idle_time() will
  // look for it.
  Process weston(
      {"weston", "--backend=headless-backend.so", "--socket=corvane-weston", "--idle-time=0"},
      {{"XDG_RUNTIME_DIR", runtime.path().string()},
       {"XDG_CONFIG_HOME", runtime.path().string()},
       {"WAYLAND_DISPLAY", std::nullopt},
       {"DISPLAY", std::nullopt}},
      runtime.path() / "weston.log", runtime.path() / "weston.log");
  ASSERT_TRUE(testing::eventually([&] {
    return std::filesystem::exists(runtime.path() / "corvane-weston");
  })) << read_file(runtime.path() / "weston.log");
  env.wayland_display = "corvane-weston";
  // Asked directly first, to pin down why Wayland gives no value. The choice below gets the same
  // environment and must succeed through X.
  auto without = probes::wayland_idle_time(env);
  ASSERT_FALSE(without.ok());
  EXPECT_EQ(without.error(), probes::kNoIdleProtocol);
  auto fallback = probes::choose_idle_time(env);
  EXPECT_TRUE(fallback.ok()) << fallback.error();
}

}  // namespace
}  // namespace corvane
