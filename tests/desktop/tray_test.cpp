// The tray icon "main" built for real on GTK under Xvfb and a private session bus, its menu
// read and clicked over com.canonical.dbusmenu as a tray host would.
#include "platform/tray.h"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "dbusmenu_reader.h"
#include "lib/desktop.h"
#include "recording_app.h"
#include "store/store.h"
#include "support.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

using testing::DbusSession;
using testing::MenuItem;
using testing::RecordingApp;
using testing::take_menu_items;
using testing::take_menu_path;
using testing::TempDir;
using testing::Xvfb;

// Records like RecordingApp and really replaces the tray menu, as the shell's handle does.
class TrayApp : public RecordingApp {
 public:
  bool set_tray_menu(const std::vector<TrayItem>& items) override {
    RecordingApp::set_tray_menu(items);
    return platform::set_tray_menu(lib::kTrayId, items);
  }
};

// Everything the tests share: one X server, one bus, GTK, the tray and the states. GTK and
// the session bus are set up once per process, so they live for the whole test program.
struct World {
  Xvfb xvfb;
  DbusSession bus;
  TempDir dir;
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher = std::make_shared<Watcher>();
  StateRegistry states;
  TrayApp app;
  GDBusConnection* client = nullptr;  // a host's own connection to the bus, never released
  std::string indicator_name;         // the bus name of this process's session connection
  std::string menu_path;

  World() {
    setenv("DISPLAY", xvfb.display().c_str(), 1);
    setenv("DBUS_SESSION_BUS_ADDRESS", bus.address().c_str(), 1);
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    // No accessibility bus: it would be started on the private bus and outlive the test.
    setenv("NO_AT_BRIDGE", "1", 1);
    setenv("GTK_A11Y", "none", 1);
    gtk_init(nullptr, nullptr);
    store = open_store(dir.path() / "data");
    states.manage(store);
    states.manage(watcher);
    states.manage(std::make_shared<PendingDeepLink>());

    GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    indicator_name = g_dbus_connection_get_unique_name(own);
    client = g_dbus_connection_new_for_address_sync(
        bus.address().c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
};

World* world = nullptr;

// Runs `f` on a worker thread while this thread serves the GTK main loop, which answers
// the host's calls.
template <typename F>
auto while_serving(F f) -> decltype(f()) {
  auto result = std::async(std::launch::async, f);
  while (result.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    g_main_context_iteration(nullptr, FALSE);
    testing::sleep_ms(2);
  }
  return result.get();
}

GVariant* call(const std::string& path, const char* iface, const char* method, GVariant* args,
               const char* reply_type) {
  return while_serving([&] {
    return g_dbus_connection_call_sync(world->client, world->indicator_name.c_str(), path.c_str(),
                                       iface, method, args, G_VARIANT_TYPE(reply_type),
                                       G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  });
}

// The menu's object path, as the StatusNotifierItem announces it.
std::string find_menu_path() {
  return take_menu_path(call("/org/ayatana/NotificationItem/main",
                             "org.freedesktop.DBus.Properties", "Get",
                             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"), "(v)"));
}

// The top-level items of the exported menu.
std::vector<MenuItem> read_menu() {
  return take_menu_items(call(world->menu_path, "com.canonical.dbusmenu", "GetLayout",
                              g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)),
                              "(u(ia{sv}av))"));
}

std::vector<std::string> menu_texts() {
  std::vector<std::string> out;
  for (const MenuItem& item : read_menu()) out.push_back(item.text());
  return out;
}

// Serves the main loop until `pred` holds.
template <typename Pred>
bool serve_until(Pred pred) {
  return testing::eventually([&] {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    return pred();
  });
}

// Clicks the item labelled `label`, as a tray host does, and serves the main loop until
// the handler has reached the AppHandle (every item's handler makes at least one call).
void click(const std::string& label) {
  const size_t before = world->app.calls().size();
  for (const MenuItem& item : read_menu()) {
    if (item.label != label) continue;
    GVariant* reply =
        call(world->menu_path, "com.canonical.dbusmenu", "Event",
             g_variant_new("(isvu)", item.id, "clicked", g_variant_new_int32(0), 0u), "()");
    ASSERT_NE(reply, nullptr) << "click " << label;
    g_variant_unref(reply);
    ASSERT_TRUE(serve_until([&] { return world->app.calls().size() > before; })) << label;
    return;
  }
  FAIL() << "no item " << label;
}

// Serves the main loop until the menu shows `want`.
bool menu_becomes(const std::vector<std::string>& want) {
  return testing::eventually([&] { return menu_texts() == want; });
}

const std::vector<std::string> kEnabled = {"Open Corvane", "[ ] Pause tracking", "Disable tracking",
                                           "Quit"};
const std::vector<std::string> kEnabledPaused = {"Open Corvane", "[x] Pause tracking",
                                                 "Disable tracking", "Quit"};
const std::vector<std::string> kDisabled = {"Open Corvane", "Enable tracking", "Quit"};

class TrayTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World;
    world->watcher->tracking_enabled.store(true);
    Result<void> built = lib::setup_tray(world->app, world->states);
    ASSERT_TRUE(built.ok()) << built.error();
    ASSERT_TRUE(testing::eventually([] {
      world->menu_path = find_menu_path();
      return !world->menu_path.empty();
    }));
  }

  // The X server and the bus go with the suite; nothing of GTK runs after this.
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }

  // Each test starts enabled and unpaused, with the menu showing so.
  void SetUp() override {
    ASSERT_NE(world, nullptr);
    world->watcher->tracking_enabled.store(true);
    world->watcher->paused.store(false);
    lib::refresh_tray_menu(world->app, world->states);
    ASSERT_TRUE(menu_becomes(kEnabled)) << ::testing::PrintToString(menu_texts());
    world->app.clear();
  }

  Watcher& watcher() { return *world->watcher; }
  Store& store() { return *world->store; }
  std::vector<std::string> calls() { return world->app.calls(); }
};

TEST_F(TrayTest, ExportsPlainEnabledItemsWithoutSeparatorsOrSubmenus) {
  std::vector<MenuItem> items = read_menu();
  ASSERT_EQ(items.size(), 4u);
  for (const MenuItem& item : items) {
    EXPECT_TRUE(item.enabled && item.visible) << item.label;
    EXPECT_FALSE(item.separator || item.has_children) << item.label;
    EXPECT_EQ(item.checkmark, item.label == "Pause tracking") << item.label;
  }
}

TEST_F(TrayTest, PauseTogglesAndTheCheckMarkFollows) {
  click("Pause tracking");
  ASSERT_TRUE(menu_becomes(kEnabledPaused)) << ::testing::PrintToString(menu_texts());
  EXPECT_TRUE(watcher().paused.load());
  click("Pause tracking");
  ASSERT_TRUE(menu_becomes(kEnabled)) << ::testing::PrintToString(menu_texts());
  EXPECT_FALSE(watcher().paused.load());
  EXPECT_TRUE(watcher().tracking_enabled.load());
}

TEST_F(TrayTest, DisableKeepsPauseAndEnableClearsIt) {
  click("Pause tracking");
  ASSERT_TRUE(menu_becomes(kEnabledPaused));

  click("Disable tracking");
  ASSERT_TRUE(menu_becomes(kDisabled)) << ::testing::PrintToString(menu_texts());
  EXPECT_FALSE(watcher().tracking_enabled.load());
  EXPECT_TRUE(watcher().paused.load());
  EXPECT_EQ(store().get_setting("trackingEnabled"), "0");
  EXPECT_EQ(store().get_setting("trackingPrompted"), "1");

  click("Enable tracking");
  ASSERT_TRUE(menu_becomes(kEnabled)) << ::testing::PrintToString(menu_texts());
  EXPECT_TRUE(watcher().tracking_enabled.load());
  EXPECT_FALSE(watcher().paused.load());
  EXPECT_EQ(store().get_setting("trackingEnabled"), "1");
  EXPECT_EQ(store().get_setting("trackingPrompted"), "1");
}

TEST_F(TrayTest, OpenShowsAndFocusesAndQuitExitsWithZero) {
  click("Open Corvane");
  EXPECT_EQ(calls(), (std::vector<std::string>{"show", "focus"}));

  world->app.clear();
  click("Quit");
  EXPECT_EQ(calls(), (std::vector<std::string>{"exit:0"}));
}

TEST_F(TrayTest, IdsAreMatchedExactly) {
  for (const char* id : {"Pause", "pause ", " open", "QUIT", "Enable", "disable\n", ""}) {
    lib::on_tray_menu_event(world->app, world->states, id);
  }
  EXPECT_TRUE(calls().empty()) << ::testing::PrintToString(calls());
  EXPECT_TRUE(watcher().tracking_enabled.load());
  EXPECT_FALSE(watcher().paused.load());
  EXPECT_EQ(menu_texts(), kEnabled);
}

TEST_F(TrayTest, RefreshFollowsFlagsChangedElsewhere) {
  // As the tracking commands do: flags written, then the menu refreshed.
  watcher().tracking_enabled.store(false);
  watcher().paused.store(true);
  lib::refresh_tray_menu(world->app, world->states);
  EXPECT_TRUE(menu_becomes(kDisabled)) << ::testing::PrintToString(menu_texts());
  watcher().tracking_enabled.store(true);
  lib::refresh_tray_menu(world->app, world->states);
  EXPECT_TRUE(menu_becomes(kEnabledPaused)) << ::testing::PrintToString(menu_texts());
}

TEST_F(TrayTest, ExportsAnEmptyTitleAndTheWrittenImage) {
  GVariant* reply = call("/org/ayatana/NotificationItem/main", "org.freedesktop.DBus.Properties",
                         "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), "(a{sv})");
  ASSERT_NE(reply, nullptr);
  GVariant* props = g_variant_get_child_value(reply, 0);
  const gchar* title = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "Title", "&s", &title));
  EXPECT_STREQ(title, "");
  const gchar* icon = nullptr;
  ASSERT_TRUE(g_variant_lookup(props, "IconName", "&s", &icon));
  EXPECT_EQ(std::string(icon), (world->dir.path() / "corvane-desktop" / "tray-main.png").string());
  g_variant_unref(props);
  g_variant_unref(reply);
}

TEST(TrayImage, GoesToTheCacheFolderWhenTheRuntimeFolderCannotHoldIt) {
  TempDir dir;
  const std::filesystem::path cache = dir.path() / "cache";
  const std::filesystem::path file = dir.path() / "plain-file";
  std::ofstream(file) << "x";
  std::filesystem::create_directories(dir.path() / "runtime");
  struct Case {
    const char* what;
    std::optional<std::string> runtime;
    std::filesystem::path want;
  };
  const std::filesystem::path in_cache = cache / "corvane-desktop" / "tray-main.png";
  const Case cases[] = {
      {"usable", (dir.path() / "runtime").string(),
       dir.path() / "runtime" / "corvane-desktop" / "tray-main.png"},
      {"unset", std::nullopt, in_cache},
      {"empty", std::string(), in_cache},
      // Taken as it stands, it would put the image below the working folder.
      {"relative", "relative-runtime", in_cache},
      {"a file", file.string(), in_cache},
      {"below a file", (file / "run").string(), in_cache},
  };
  const std::vector<uint8_t> png = lib::tray_icon_png();
  for (const Case& c : cases) {
    // Each case writes its own image: none is left from the case before.
    std::filesystem::remove_all(cache);
    Result<std::filesystem::path> written =
        platform::write_tray_image("main", png, c.runtime, cache);
    ASSERT_TRUE(written.ok()) << c.what << ": " << written.error();
    EXPECT_EQ(*written, c.want) << c.what;
    EXPECT_EQ(testing::read_file(*written), std::string(png.begin(), png.end())) << c.what;
  }
  EXPECT_FALSE(std::filesystem::exists("relative-runtime"));

  // Only when no folder can hold it does it fail, naming both.
  Result<std::filesystem::path> none =
      platform::write_tray_image("main", png, file.string(), file / "cache");
  ASSERT_FALSE(none.ok());
  EXPECT_NE(none.error().find((file / "corvane-desktop").string()), std::string::npos)
      << none.error();
  EXPECT_NE(none.error().find((file / "cache" / "corvane-desktop").string()), std::string::npos)
      << none.error();
}

TEST(TrayImage, IsTheBuiltIn128SquareRgbaPng) {
  std::vector<uint8_t> png = lib::tray_icon_png();
  EXPECT_EQ(png.size(), 2894u);
  GInputStream* in = g_memory_input_stream_new_from_data(png.data(), png.size(), nullptr);
  GdkPixbuf* image = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(image), 128);
  EXPECT_EQ(gdk_pixbuf_get_height(image), 128);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(image));
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(image), 8);
  g_object_unref(image);
  g_object_unref(in);
}

TEST_F(TrayTest, ABrokenImageOrATakenIdFailsAndAnUnknownIdHasNoMenu) {
  std::vector<uint8_t> broken = lib::tray_icon_png();
  broken.resize(100);
  Result<void> r = platform::create_tray("other", broken, lib::tray_menu_items(true, false), {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("tray image"), std::string::npos) << r.error();
  EXPECT_FALSE(platform::set_tray_menu("other", lib::tray_menu_items(true, false)));

  r = platform::create_tray(lib::kTrayId, lib::tray_icon_png(), {}, {});
  EXPECT_FALSE(r.ok());
  EXPECT_EQ(menu_texts(), kEnabled);
}

}  // namespace
}  // namespace corvane
