/*
 * Checks the Hyprland window probe in stages: finding the command socket, parsing the JSON answer,
 * the exchange over the socket, and the order in which window backends are asked. FakeHyprland
 * serves a real Unix socket from its own thread and keeps each request, so a test can check what
 * was asked as well as what came back. ScriptedBackends replaces every backend to show the order
 * alone, while RealBackendsTest runs the real ones against Xvfb and a private bus. A fake has to
 * exist before the query is made, because its constructor is what creates the socket.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "watcher/probes/probes.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// `at` is spliced in as raw JSON, so a caller can pass a position that must be refused, such as
// "[1.5, 0]". The class and title differ from initialClass and initialTitle, so reading the wrong
// key shows up in a test.
std::string client_json(int64_t pid, std::string at = "[10, -40]") {
  return R"({
    "address": "0x55d4c5a3e2b0", "mapped": true, "hidden": false,
    "at": )" +
         at + R"(, "size": [1900, 1020],
    "workspace": {"id": 1, "name": "1"}, "floating": false, "monitor": 0,
    "class": "kitty", "title": "~ — fish", "initialClass": "init", "initialTitle": "first",
    "pid": )" +
         std::to_string(pid) +
         R"(, "xwayland": false, "pinned": false, "fullscreen": 0, "grouped": [], "tags": []
  })";
}

// Hyprland's command socket: one request per connection, answered, then closed.
class FakeHyprland {
 public:
  FakeHyprland(const fs::path& socket, std::string answer, bool silent = false)
      : answer_(std::move(answer)), silent_(silent) {
    // The socket is bound and listening before the thread starts, so a client may connect as soon
    // as the constructor returns and waits in the backlog until serve() accepts it.
    fs::create_directories(socket.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The struct is zeroed and the copy stops one byte short, so the path stays terminated.
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 8) != 0) {
      throw std::runtime_error("fake Hyprland socket");
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeHyprland() {
    // Setting the flag before the join lets serve() leave within one poll or sleep interval. The
    // descriptor is closed only after the join, when the thread no longer polls it.
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Returns a copy made under the lock, since the serving thread may append at the same moment.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 50 ms timeout is what lets the loop look at stop_ again when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      char buf[256];
      ssize_t n = ::read(c, buf, sizeof buf);
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer goes out, so a client that has its answer also finds its
        // request in requests(). A failed read is kept as an empty request, and its -1 never
        // becomes a size.
        requests_.emplace_back(buf, n > 0 ? static_cast<size_t>(n) : 0);
      }
      // The connection is held open without data or end of file, so the client can only leave by
      // its own time limit. No other client is accepted meanwhile.
      if (silent_) {
        while (!stop_) testing::sleep_ms(20);
      } else {
        ::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  std::string answer_;
  bool silent_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// The layout below either base directory: base "/tmp" and signature "sig" give
// /tmp/hypr/sig/.socket.sock.
fs::path socket_in(const fs::path& base, const std::string& sig) {
  return base / "hypr" / sig / ".socket.sock";
}

// Walks through the lookup: no socket gives nothing, one below tmp is found, and one below the
// runtime directory then wins over it. Plain files are enough for this, as the path is only looked
// up and not connected to.
TEST(HyprlandSocketPath, NewLocationThenTmp) {
  testing::TempDir runtime, tmp;
  const std::string sig = "abc_123_456";
  EXPECT_FALSE(probes::hyprland_socket_path(runtime.path().string(), sig, tmp.path()));

  fs::create_directories(socket_in(tmp.path(), sig).parent_path());
  { std::ofstream(socket_in(tmp.path(), sig)); }
  EXPECT_EQ(probes::hyprland_socket_path(runtime.path().string(), sig, tmp.path()),
            socket_in(tmp.path(), sig));
  // Without a runtime directory the lookup goes on to tmp instead of failing.
  EXPECT_EQ(probes::hyprland_socket_path(std::nullopt, sig, tmp.path()),
            socket_in(tmp.path(), sig));

  fs::create_directories(socket_in(runtime.path(), sig).parent_path());
  { std::ofstream(socket_in(runtime.path(), sig)); }
  EXPECT_EQ(probes::hyprland_socket_path(runtime.path().string(), sig, tmp.path()),
            socket_in(runtime.path(), sig));

  // The signature becomes one directory name in the path, so empty, dot and slash-bearing values
  // must find nothing.
  for (std::string bad : {"", ".", "..", "../abc_123_456", "a/b"}) {
    EXPECT_FALSE(probes::hyprland_socket_path(runtime.path().string(), bad, tmp.path())) << bad;
  }
}

TEST(HyprlandAnswer, MapsTheClientFields) {
  auto w = probes::parse_hyprland_active_window(client_json(4242));
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->class_name, "kitty");
  EXPECT_EQ(w->title, "~ — fish");
  EXPECT_EQ(w->window_id, "0x55d4c5a3e2b0");
  EXPECT_EQ(w->pid, 4242u);
  EXPECT_EQ(w->x, 10);
  // A negative position is valid and has to keep its sign.
  EXPECT_EQ(w->y, -40);
  EXPECT_EQ(w->width, 1900);
  EXPECT_EQ(w->height, 1020);

  // One broken input per rule: not an object, not JSON, a negative pid, a position out of range or
  // with a fraction. The last has every field checked above except the address.
  const std::string failures[] = {
      "{}",  // no active client
      "Invalid",
      "[]",
      client_json(-1),
      client_json(1, "[40000, 0]"),
      client_json(1, "[1.5, 0]"),
      R"({"class": "a", "title": "b", "pid": 1, "at": [0, 0], "size": [1, 1]})",
  };
  for (const auto& f : failures) {
    EXPECT_FALSE(probes::parse_hyprland_active_window(f).ok()) << f;
  }
}

TEST(HyprlandClient, AsksForTheActiveWindowInJson) {
  testing::TempDir runtime;
  // The test's own pid makes the expected executable known: it is whatever /proc/self/exe points
  // to.
  FakeHyprland hypr(socket_in(runtime.path(), "sig"), client_json(getpid()));
  auto w = probes::hyprland_active_window(runtime.path().string(), "sig", runtime.path() / "none");
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->class_name, "kitty");
  EXPECT_EQ(w->exe_path, fs::read_symlink("/proc/self/exe"));
  // The comparison is exact: one connection, and a request without a trailing newline.
  EXPECT_EQ(hypr.requests(), std::vector<std::string>{"j/activewindow"});
}

TEST(HyprlandClient, SilentCompositorTimesOut) {
  testing::TempDir runtime;
  FakeHyprland hypr(socket_in(runtime.path(), "sig"), "", /*silent=*/true);
  auto r = probes::hyprland_request(socket_in(runtime.path(), "sig"), "j/activewindow",
                                    milliseconds(300));
  EXPECT_FALSE(r.ok());
  // A missing socket also comes back as a failed result.
  EXPECT_FALSE(probes::hyprland_request(runtime.path() / "missing.sock", "j/activewindow").ok());
}

// Records which backends were asked and answers as told.
class ScriptedBackends final : public probes::WindowBackends {
 public:
  bool kwin_ok = false, hyprland_ok = false;
  std::vector<std::string> asked;
  Result<ActiveWindow> kwin(const probes::ProbeEnv&) override { return answer("kwin", kwin_ok); }
  Result<ActiveWindow> hyprland(const probes::ProbeEnv&) override {
    return answer("hyprland", hyprland_ok);
  }
  // Finds nothing in every case, so a choice that gets this far ends without a window.
  std::optional<ActiveWindow> x11(const probes::ProbeEnv&) override {
    asked.push_back("x11");
    return std::nullopt;
  }

 private:
  Result<ActiveWindow> answer(const std::string& who, bool ok) {
    // Noted before success is decided, so a backend that fails still appears in the order.
    asked.push_back(who);
    if (!ok) return err("failed");
    ActiveWindow w;
    w.class_name = who;
    return w;
  }
};

TEST(ChooseActiveWindow, BackendOrder) {
  using V = std::vector<std::string>;
  // An unset variable is nullopt, which differs from an empty one. `asked` ends with the first
  // backend that answers.
  struct Case {
    std::optional<std::string> wayland, hyprland;
    bool kwin_ok, hyprland_ok;
    V asked;
  };
  // In the row with an empty signature, KWin fails, Hyprland is still asked because the variable
  // is set, and X11 comes last. In the row before it Hyprland succeeds, so X11 is not asked.
  const Case cases[] = {
      {std::nullopt, std::nullopt, true, true, V{"x11"}},
      {std::nullopt, "sig", true, true, V{"x11"}},
      {"wayland-0", std::nullopt, true, true, V{"kwin"}},
      {"", std::nullopt, false, true, V{"kwin", "x11"}},  // empty counts as set
      {"wayland-0", "sig", false, true, V{"kwin", "hyprland"}},
      {"wayland-0", "", false, false, V{"kwin", "hyprland", "x11"}},
      {"wayland-0", "\xff", false, true, V{"kwin", "hyprland"}},  // any signature bytes
      {"way\xff", "sig", true, true, V{"x11"}},                   // not valid Unicode
  };
  for (const auto& c : cases) {
    probes::ProbeEnv env;
    env.wayland_display = c.wayland;
    env.hyprland_instance_signature = c.hyprland;
    ScriptedBackends b;
    b.kwin_ok = c.kwin_ok;
    b.hyprland_ok = c.hyprland_ok;
    probes::choose_active_window(env, b);
    EXPECT_EQ(b.asked, c.asked) << "wayland " << c.wayland.value_or("(unset)") << " hyprland "
                                << c.hyprland.value_or("(unset)");
  }
}

// The real backends: a real X server, a real private bus without KWin, a fake Hyprland.
class RealBackendsTest : public ::testing::Test {
 protected:
  RealBackendsTest() {
    // The window lives as long as the connection that made it.
    xcb_connection_t* c = x_ = xcb_connect(xvfb_.display().c_str(), nullptr);
    xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
    // Passing 0 for only_if_exists makes the server create a missing atom. XCB replies are
    // allocated with malloc, hence free().
    auto intern = [&](const char* name) {
      auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
      xcb_atom_t a = r->atom;
      free(r);
      return a;
    };
    xcb_window_t w = xcb_generate_id(c);
    xcb_create_window(c, XCB_COPY_FROM_PARENT, w, root, 0, 0, 10, 10, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    // WM_CLASS holds two terminated strings, instance then class: 6 bytes for "xterm" and 6 for
    // "XTerm" make the 12. The tests expect the second one.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, 12,
                        "xterm\0XTerm\0");
    uint32_t pid = 1;
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, intern("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
    // No window manager runs on this server, so the property that names the active window is set
    // by hand.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, root, intern("_NET_ACTIVE_WINDOW"),
                        XCB_ATOM_WINDOW, 32, 1, &w);
    // Waiting for a reply flushes the buffered requests and shows that the server has handled
    // them, so the probe's own connection will see the properties.
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    env_.display = xvfb_.display();
    env_.xdg_runtime_dir = runtime_.path().string();
    env_.dbus_session_bus_address = bus_.address();
    // Set for every test while wayland_display stays unset, so that variable alone decides whether
    // Hyprland is considered.
    env_.hyprland_instance_signature = "sig";
  }

  // The body runs before the members are destroyed, so the connection is closed while the X server
  // is still up.
  ~RealBackendsTest() override { xcb_disconnect(x_); }

  std::optional<ActiveWindow> query() {
    return probes::choose_active_window(env_, probes::system_window_backends());
  }

  testing::Xvfb xvfb_;
  testing::DbusSession bus_;
  testing::TempDir runtime_;
  probes::ProbeEnv env_;
  xcb_connection_t* x_ = nullptr;
};

TEST_F(RealBackendsTest, WithoutWaylandOnlyX11IsAsked) {
  FakeHyprland hypr(socket_in(runtime_.path(), "sig"), client_json(1));
  auto w = query();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->class_name, "XTerm");
  // Hyprland was ready to answer, so an empty list shows that it was passed over and did not
  // merely fail.
  EXPECT_TRUE(hypr.requests().empty());
}

// The bus has no owner for KWin's name, so that query fails first and the choice moves on to
// Hyprland.
TEST_F(RealBackendsTest, OnWaylandWithoutKwinHyprlandAnswers) {
  FakeHyprland hypr(socket_in(runtime_.path(), "sig"), client_json(1));
  env_.wayland_display = "wayland-1";
  auto w = query();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->class_name, "kitty");
  EXPECT_EQ(hypr.requests().size(), 1u);
}

TEST_F(RealBackendsTest, HyprlandClientWithNegativePidFallsBackToX11) {
  FakeHyprland hypr(socket_in(runtime_.path(), "sig"), client_json(-1));
  env_.wayland_display = "wayland-1";
  auto w = query();
  ASSERT_TRUE(w);
  EXPECT_EQ(w->class_name, "XTerm");
  // The single request shows that Hyprland was asked and its answer refused, which is what led to
  // X11.
  EXPECT_EQ(hypr.requests().size(), 1u);
}

}  // namespace
}  // namespace corvane
