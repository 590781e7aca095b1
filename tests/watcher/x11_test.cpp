#include <gtest/gtest.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <string>

#include "support.h"
#include "watcher/probes/probes.h"

namespace corvane {
namespace {

using probes::x11_active_window;

// A client of the test's own X server that makes windows and sets their properties.
class XClient {
 public:
  explicit XClient(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_)) throw std::runtime_error("cannot connect to " + display);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
  }
  ~XClient() { xcb_disconnect(c_); }

  xcb_atom_t atom(const std::string& name) {
    auto* r = xcb_intern_atom_reply(
        c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
    xcb_atom_t a = r->atom;
    free(r);
    return a;
  }

  xcb_window_t window(xcb_window_t parent, int16_t x, int16_t y, uint16_t w, uint16_t h) {
    xcb_window_t id = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, parent == 0 ? root_ : parent, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
    return id;
  }

  void set8(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& bytes) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, 8,
                        static_cast<uint32_t>(bytes.size()), bytes.data());
  }
  void set32(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, uint32_t value) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, 32, 1, &value);
  }
  // `bytes` as a property of 16-bit items.
  void set16(xcb_window_t w, xcb_atom_t prop, xcb_atom_t type, const std::string& bytes) {
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, prop, type, 16,
                        static_cast<uint32_t>(bytes.size() / 2), bytes.data());
  }
  void set_active(xcb_window_t w) { set32(root_, atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, w); }

  // Waits until the server has handled every request sent so far.
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_window_t root() const { return root_; }

 private:
  xcb_connection_t* c_;
  xcb_window_t root_;
};

class X11Test : public ::testing::Test {
 protected:
  // A focused window with the usual properties; `with_net_name` decides whether the test
  // client interns _NET_WM_NAME at all.
  xcb_window_t usual_window(bool with_net_name = true) {
    xcb_window_t w = x_.window(0, 100, 50, 300, 200);
    x_.set8(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("editor\0Editor\0", 14));
    if (with_net_name) x_.set8(w, x_.atom("_NET_WM_NAME"), x_.atom("UTF8_STRING"), "Über notes");
    x_.set8(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Legacy name");
    x_.set32(w, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, static_cast<uint32_t>(getpid()));
    x_.set_active(w);
    x_.sync();
    return w;
  }

  std::optional<ActiveWindow> query() { return x11_active_window(xvfb_.display().c_str()); }

  testing::Xvfb xvfb_;
  XClient x_{xvfb_.display()};
};

TEST_F(X11Test, ReadsTheUsualWindow) {
  xcb_window_t w = usual_window();
  auto got = query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->class_name, "Editor");
  EXPECT_EQ(got->title, "Über notes");
  EXPECT_EQ(got->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(got->exe_path, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(got->window_id, std::to_string(w));
  EXPECT_EQ(got->x, 100);
  EXPECT_EQ(got->y, 50);
  EXPECT_EQ(got->width, 300);
  EXPECT_EQ(got->height, 200);
}

TEST_F(X11Test, CornerIsInRootCoordinatesForANestedWindow) {
  // As under a reparenting window manager: the client sits inside a frame.
  xcb_window_t frame = x_.window(0, 10, 20, 400, 300);
  xcb_window_t client = x_.window(frame, 5, 7, 390, 280);
  x_.set8(client, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("a\0B\0", 4));
  x_.set32(client, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
  x_.set_active(client);
  x_.sync();
  auto got = query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->x, 15);
  EXPECT_EQ(got->y, 27);
  EXPECT_EQ(got->width, 390);
  EXPECT_EQ(got->height, 280);
}

TEST_F(X11Test, ClassAndTitleValues) {
  struct Case {
    const char* what;
    std::string wm_class;
    xcb_atom_t class_type;
    std::string net_name;
    std::string want_class;
    std::string want_title;
  };
  const Case cases[] = {
      {"single string", "Lonely", XCB_ATOM_STRING, "t", "Lonely", "t"},
      {"instance only with NUL", std::string("inst\0", 5), XCB_ATOM_STRING, "t", "inst", "t"},
      {"three parts", std::string("a\0b\0C\0", 6), XCB_ATOM_STRING, "t", "C", "t"},
      {"invalid UTF-8 class", std::string("ed\xff\0Ed\0", 7), XCB_ATOM_STRING, "t", "", "t"},
      {"class of another type", std::string("e\0E\0", 4), x_.atom("UTF8_STRING"), "t", "", "t"},
      {"invalid UTF-8 title", std::string("e\0E\0", 4), XCB_ATOM_STRING,
       "ab\xff\xfe"
       "cd\xc3",
       "E", "ab\uFFFD\uFFFDcd\uFFFD"},
      {"empty title", std::string("e\0E\0", 4), XCB_ATOM_STRING, "", "E", ""},
  };
  for (const auto& c : cases) {
    xcb_window_t w = x_.window(0, 0, 0, 10, 10);
    x_.set8(w, XCB_ATOM_WM_CLASS, c.class_type, c.wm_class);
    x_.set8(w, x_.atom("_NET_WM_NAME"), x_.atom("UTF8_STRING"), c.net_name);
    x_.set32(w, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
    x_.set_active(w);
    x_.sync();
    auto got = query();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->class_name, c.want_class) << c.what;
    EXPECT_EQ(got->title, c.want_title) << c.what;
  }
}

TEST_F(X11Test, PropertyFormatsAndReadLengths) {
  // Each case starts from a window with class E, title "t" and pid 1, then replaces one
  // property. Values are read up to 1024 32-bit units, so 4096 bytes.
  const xcb_atom_t net_name = x_.atom("_NET_WM_NAME");
  const xcb_atom_t utf8 = x_.atom("UTF8_STRING");
  const xcb_atom_t pid = x_.atom("_NET_WM_PID");
  struct Case {
    const char* what;
    std::function<void(xcb_window_t)> change;
    std::string want_class;
    std::string want_title;
    uint32_t want_pid;
  };
  const Case cases[] = {
      {"long title cut at 4096 bytes",
       [&](xcb_window_t w) { x_.set8(w, net_name, utf8, std::string(5000, 'a')); }, "E",
       std::string(4096, 'a'), 1},
      {"16-bit title is empty, no fallback",
       [&](xcb_window_t w) {
         x_.set8(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Legacy");
         x_.set16(w, net_name, utf8, "abcd");
       },
       "E", "", 1},
      {"16-bit class is empty",
       [&](xcb_window_t w) {
         x_.set16(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("ab\0Cd\0", 6));
       },
       "", "t", 1},
      {"class beyond 4096 bytes is cut",
       [&](xcb_window_t w) {
         x_.set8(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING,
                 std::string(4092, 'i') + std::string("\0Class\0", 7));
       },
       "Cla", "t", 1},
      {"16-bit pid counts as none",
       [&](xcb_window_t w) { x_.set16(w, pid, XCB_ATOM_CARDINAL, std::string("\x01\0\0\0", 4)); },
       "E", "t", 0},
  };
  for (const auto& c : cases) {
    xcb_window_t w = x_.window(0, 0, 0, 10, 10);
    x_.set8(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("e\0E\0", 4));
    x_.set8(w, net_name, utf8, "t");
    x_.set32(w, pid, XCB_ATOM_CARDINAL, 1);
    c.change(w);
    x_.set_active(w);
    x_.sync();
    auto got = query();
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(got->class_name, c.want_class) << c.what;
    EXPECT_EQ(got->title, c.want_title) << c.what;
    EXPECT_EQ(got->pid, c.want_pid) << c.what;
  }
}

TEST_F(X11Test, TitleIsEmptyWithoutNetWmNameOnAServerThatKnowsTheAtom) {
  x_.atom("_NET_WM_NAME");
  xcb_window_t w = x_.window(0, 0, 0, 10, 10);
  x_.set8(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("e\0E\0", 4));
  x_.set8(w, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, "Legacy name");
  x_.set32(w, x_.atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 1);
  x_.set_active(w);
  x_.sync();
  auto got = query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "");
}

TEST_F(X11Test, TitleFallsBackToWmNameWhenTheServerHasNoNetWmNameAtom) {
  usual_window(/*with_net_name=*/false);
  auto got = query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->title, "Legacy name");
  EXPECT_EQ(got->class_name, "Editor");
}

TEST_F(X11Test, NoPidStillReportsTheWindow) {
  xcb_window_t w = x_.window(0, 0, 0, 10, 10);
  x_.set8(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("e\0E\0", 4));
  x_.atom("_NET_WM_PID");  // known to the server, not set on the window
  x_.set_active(w);
  x_.sync();
  auto got = query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 0u);
  EXPECT_TRUE(got->exe_path.empty());
  EXPECT_EQ(got->class_name, "E");

  // A pid of another format counts as missing.
  x_.set8(w, x_.atom("_NET_WM_PID"), XCB_ATOM_STRING, "1234");
  x_.sync();
  got = query();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->pid, 0u);
}

TEST_F(X11Test, AbsentWithoutAFocusedWindow) {
  // No _NET_ACTIVE_WINDOW atom on the server at all.
  EXPECT_FALSE(query());

  // The atom exists but the root window has no such property.
  x_.atom("_NET_ACTIVE_WINDOW");
  x_.atom("_NET_WM_PID");
  x_.sync();
  EXPECT_FALSE(query());

  // The property names window 0.
  x_.set_active(0);
  x_.sync();
  EXPECT_FALSE(query());

  // The property names a window that does not exist.
  x_.set_active(0x3fffff0);
  x_.sync();
  EXPECT_FALSE(query());

  // A WINDOW property of 8-bit items is not a window, even when its bytes name one.
  const xcb_window_t real = usual_window();
  std::string id_bytes(sizeof real, '\0');
  std::memcpy(id_bytes.data(), &real, sizeof real);
  x_.set8(x_.root(), x_.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW, id_bytes);
  x_.sync();
  EXPECT_FALSE(query());

  // A property of the wrong type carries no value for the WINDOW read.
  x_.set32(x_.root(), x_.atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_CARDINAL, usual_window());
  x_.sync();
  EXPECT_FALSE(query());
}

TEST_F(X11Test, AbsentWhenTheServerDoesNotKnowNetWmPid) {
  xcb_window_t w = x_.window(0, 0, 0, 10, 10);
  x_.set8(w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, std::string("e\0E\0", 4));
  x_.set_active(w);
  x_.sync();
  EXPECT_FALSE(query());
}

TEST_F(X11Test, IdleTimeFromTheSameServer) {
  auto idle = probes::x11_idle_time(xvfb_.display().c_str());
  ASSERT_TRUE(idle.ok()) << idle.error();
  EXPECT_GE(idle->count(), 0);
  EXPECT_LT(idle->count(), 600000);

  // Input resets the idle time.
  testing::sleep_ms(1200);
  ASSERT_EQ(testing::run({"xdotool", "mousemove", "10", "10"}, {{"DISPLAY", xvfb_.display()}}), 0);
  auto after = probes::x11_idle_time(xvfb_.display().c_str());
  ASSERT_TRUE(after.ok());
  EXPECT_LT(after->count(), idle->count() + 1200);
}

TEST(X11NoServer, AbsentAndIdleError) {
  // Xvfb picks the lowest free display; this one is far out of its way.
  const char* nowhere = ":59999";
  EXPECT_FALSE(x11_active_window(nowhere));
  auto idle = probes::x11_idle_time(nowhere);
  EXPECT_FALSE(idle.ok());
  EXPECT_FALSE(x11_active_window("not a display"));
}

}  // namespace
}  // namespace corvane
