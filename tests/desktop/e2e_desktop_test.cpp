// The real corvane-desktop under Xvfb and a private bus: later launches and their deep
// links reaching the page, also through the desktop's link openers, a link given to the
// first launch, the tray read and clicked over D-Bus as a tray host does, the desktop's
// scheme registration, and a setup that cannot start "xdg-mime". The web application is a
// page on the loopback development origin (port 3030).
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "dbusmenu_reader.h"
#include "harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Strings = std::vector<std::string>;
namespace fs = std::filesystem;

const char kAppUrl[] = "http://localhost:3030/";

// Takes the pending link once at load, reports that it listens, then reports every
// "desktop-auth" event together with two takes of the pending link that follow it.
const char kListenerPage[] = R"HTML(<!doctype html>
<html><body><h1>web app</h1><script>
const post = (path, v) => fetch(path, { method: "POST", body: JSON.stringify(v) });
(async () => {
  const take = () => window.__CORVANE__.invoke("take_pending_deep_link");
  const first = await take();
  await window.__CORVANE__.listen("desktop-auth", async (e) => {
    const takes = [await take(), await take()];
    await post("/report-event", { event: e.event, payload: e.payload, takes });
  });
  await post("/report-ready", { pending: first });
})().catch((e) => post("/report-ready", { error: String(e) }));
</script></body></html>)HTML";

std::string exe() { return (testing::build_dir() / "corvane-desktop").string(); }

// A host's view of the agent's tray: its menu found on the bus and clicked.
class TrayHost {
 public:
  TrayHost(const std::string& address, pid_t agent) : agent_(agent) {
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~TrayHost() {
    if (bus_ != nullptr) g_object_unref(bus_);
  }

  // Finds the agent's connection that exports the tray "main".
  bool find() {
    return testing::eventually(
        [&] {
          for (const std::string& name : agent_names()) {
            std::optional<std::string> path = menu_path(name);
            if (path) {
              name_ = name;
              path_ = *path;
              return true;
            }
          }
          return false;
        },
        60s);
  }

  // The labels of the top-level items, "[ ] "/"[x] " before a check item's label.
  Strings menu() {
    Strings out;
    for (const auto& [id, text] : items()) out.push_back(text);
    return out;
  }

  // Clicks the item labelled `label` (a check item without its mark).
  bool click(const std::string& label) {
    for (const auto& [id, text] : items()) {
      if (text != label && !(text.size() > 4 && text[0] == '[' && text.substr(4) == label)) {
        continue;
      }
      GVariant* r = call(name_, path_, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
      if (r != nullptr) g_variant_unref(r);
      return r != nullptr;
    }
    return false;
  }

 private:
  GVariant* call(const std::string& name, const std::string& path, const char* iface,
                 const char* method, GVariant* args) {
    return g_dbus_connection_call_sync(bus_, name.c_str(), path.c_str(), iface, method, args,
                                       nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
  }

  Strings agent_names() {
    Strings out;
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                       "ListNames", nullptr);
    if (r == nullptr) return out;
    GVariantIter* it = nullptr;
    const gchar* name = nullptr;
    g_variant_get(r, "(as)", &it);
    while (g_variant_iter_next(it, "&s", &name)) {
      if (name[0] != ':') continue;
      GVariant* pid = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name));
      if (pid == nullptr) continue;
      guint32 p = 0;
      g_variant_get(pid, "(u)", &p);
      g_variant_unref(pid);
      if (static_cast<pid_t>(p) == agent_) out.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(r);
    return out;
  }

  std::optional<std::string> menu_path(const std::string& name) {
    std::string path = testing::take_menu_path(
        call(name, "/org/ayatana/NotificationItem/main", "org.freedesktop.DBus.Properties", "Get",
             g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu")));
    if (path.empty()) return std::nullopt;
    return path;
  }

  std::vector<std::pair<int, std::string>> items() {
    std::vector<std::pair<int, std::string>> out;
    for (const testing::MenuItem& item : testing::take_menu_items(
             call(name_, path_, "com.canonical.dbusmenu", "GetLayout",
                  g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0))))) {
      out.emplace_back(item.id, item.text());
    }
    return out;
  }

  GDBusConnection* bus_ = nullptr;
  pid_t agent_;
  std::string name_;
  std::string path_;
};

bool mapped(Desktop& desktop, unsigned long win) {
  auto g = window_geometry(desktop.display(), win);
  return g && g->mapped;
}

class DesktopE2e : public ::testing::Test {
 protected:
  DesktopE2e() { app_.page("/", kListenerPage); }

  // Starts the agent with `args` after the program path, as Desktop::start does.
  std::unique_ptr<testing::Process> start_agent(const Strings& args = {},
                                                const testing::Process::Env& extra = {}) {
    testing::Process::Env env = desktop_.env();
    env["CORVANE_APP_URL"] = kAppUrl;
    for (const auto& [k, v] : extra) env[k] = v;
    Strings argv{exe()};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<testing::Process>(argv, env, desktop_.home() / "agent.out",
                                              desktop_.home() / "agent.err");
  }

  std::string agent_err() const { return testing::read_file(desktop_.home() / "agent.err"); }

  std::optional<json> ready() {
    auto r = app_.wait_report("/report-ready", 120s);
    if (!r) {
      ADD_FAILURE() << "hits on /: " << app_.hits("/");
      return std::nullopt;
    }
    return json::parse(*r);
  }

  WebServer app_{3030};
  Desktop desktop_;
};

TEST_F(DesktopE2e, LaterLaunchesBringTheWindowBackAndTheirLinksReachThePage) {
  auto agent = start_agent();
  auto win = desktop_.find_window("Corvane Desktop");
  ASSERT_TRUE(win) << agent_err();
  auto first = ready();
  ASSERT_TRUE(first) << agent_err();
  EXPECT_EQ((*first)["pending"], nullptr);

  // A plain later launch only shows the hidden window.
  ASSERT_TRUE(request_close(desktop_.display(), *win));
  ASSERT_TRUE(testing::eventually([&] { return !mapped(desktop_, *win); }));
  EXPECT_EQ(desktop_.launch_again({}), 0);
  EXPECT_TRUE(testing::eventually([&] { return mapped(desktop_, *win); }));

  // One with a link shows it too, and the page hears of the link and can take it once.
  ASSERT_TRUE(request_close(desktop_.display(), *win));
  ASSERT_TRUE(testing::eventually([&] { return !mapped(desktop_, *win); }));
  EXPECT_EQ(desktop_.launch_again({"CORVANE://auth/callback?code=a b"}), 0);
  auto event = app_.wait_report("/report-event", 60s);
  ASSERT_TRUE(event) << agent_err();
  EXPECT_EQ(json::parse(*event),
            json({{"event", "desktop-auth"},
                  {"payload", "corvane://auth/callback?code=a%20b"},
                  {"takes", {"corvane://auth/callback?code=a%20b", nullptr}}}));
  EXPECT_TRUE(testing::eventually([&] { return mapped(desktop_, *win); }));

  // Two arguments, or another scheme: the window only. A last link, delivered after them in
  // order, shows that they brought none.
  EXPECT_EQ(desktop_.launch_again({"corvane://a", "corvane://b"}), 0);
  EXPECT_EQ(desktop_.launch_again({"https://corvane.dev/auth"}), 0);
  EXPECT_EQ(desktop_.launch_again({"corvane://last"}), 0);
  ASSERT_TRUE(testing::eventually([&] { return app_.reports("/report-event").size() >= 2; }));
  EXPECT_EQ(json::parse(app_.reports("/report-event")[1])["payload"], "corvane://last");
  EXPECT_TRUE(agent->running());
}

TEST_F(DesktopE2e, ALinkGivenToTheFirstLaunchWaitsForThePageAndTheSchemeIsRegistered) {
  auto agent = start_agent({"corvane://auth?code=first"});
  auto first = ready();
  ASSERT_TRUE(first) << agent_err();
  EXPECT_EQ((*first)["pending"], "corvane://auth?code=first") << first->dump();

  // The desktop now opens the scheme with this program.
  fs::path entry = desktop_.home() / ".local/share/applications/corvane-desktop-handler.desktop";
  ASSERT_TRUE(fs::exists(entry));
  std::string query;
  ASSERT_TRUE(testing::eventually([&] {
    testing::Process::Env env = desktop_.env();
    fs::path out = desktop_.home() / "query.out";
    testing::Process q({"xdg-mime", "query", "default", "x-scheme-handler/corvane"}, env, out);
    q.wait(30s);
    std::ifstream in(out);
    std::getline(in, query);
    fs::remove(out);
    return query == "corvane-desktop-handler.desktop";
  })) << query;
}

TEST_F(DesktopE2e, TheDesktopsLinkOpenersHandTheLinkToTheRunningAgent) {
  auto agent = start_agent();
  ASSERT_TRUE(ready()) << agent_err();
  ASSERT_TRUE(
      fs::exists(desktop_.home() / ".local/share/applications/corvane-desktop-handler.desktop"));
  // What a browser hands an external link to: xdg-open, here without a recognised desktop
  // (none named, or Hyprland, which xdg-open does not know), and GIO's opener. Each starts
  // the program from the handler entry as a later launch, which hands the link over.
  struct Opener {
    const char* what;
    Strings argv;
    std::optional<std::string> desktop;
  };
  const Opener openers[] = {
      {"xdg-open without a desktop", {"xdg-open"}, std::nullopt},
      {"xdg-open on Hyprland", {"xdg-open"}, "Hyprland"},
      {"gio open", {"gio", "open"}, std::nullopt},
  };
  for (size_t i = 0; i < std::size(openers); ++i) {
    const Opener& o = openers[i];
    testing::Process::Env env = desktop_.env();
    env["PATH"] = "/usr/bin:/bin";
    env["XDG_CURRENT_DESKTOP"] = o.desktop;
    const std::string url = "corvane://auth/callback?code=" + std::to_string(i) + "&state=s";
    Strings argv = o.argv;
    argv.push_back(url);
    EXPECT_EQ(testing::run(testing::in_clean_env(env, argv)), 0) << o.what;
    ASSERT_TRUE(testing::eventually([&] { return app_.reports("/report-event").size() > i; }, 60s))
        << o.what << "\n"
        << agent_err();
    EXPECT_EQ(json::parse(app_.reports("/report-event")[i])["payload"], url) << o.what;
  }
  EXPECT_TRUE(agent->running());
}

TEST_F(DesktopE2e, TheTrayFollowsTheTrackingSwitchAcrossStartsAndQuitEndsWithZero) {
  auto agent = start_agent();
  ASSERT_TRUE(ready()) << agent_err();
  TrayHost host(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS").value(), agent->pid());
  ASSERT_TRUE(host.find()) << agent_err();
  // A first start: tracking is off until it is enabled.
  EXPECT_EQ(host.menu(), (Strings{"Open Corvane", "Enable tracking", "Quit"}));
  ASSERT_TRUE(host.click("Enable tracking"));
  EXPECT_TRUE(testing::eventually([&] {
    return host.menu() == Strings{"Open Corvane", "[ ] Pause tracking", "Disable tracking", "Quit"};
  })) << ::testing::PrintToString(host.menu());
  ASSERT_TRUE(host.click("Pause tracking"));
  EXPECT_TRUE(testing::eventually([&] {
    return host.menu() == Strings{"Open Corvane", "[x] Pause tracking", "Disable tracking", "Quit"};
  })) << ::testing::PrintToString(host.menu());

  // Closing only hides the window; "Open Corvane" brings the same one back, page unreloaded.
  auto win = desktop_.find_window("Corvane Desktop");
  ASSERT_TRUE(win) << agent_err();
  const int loads = app_.hits("/");
  ASSERT_TRUE(request_close(desktop_.display(), *win));
  ASSERT_TRUE(testing::eventually([&] { return !mapped(desktop_, *win); }));
  EXPECT_TRUE(agent->running());
  ASSERT_TRUE(host.click("Open Corvane"));
  EXPECT_TRUE(testing::eventually([&] { return mapped(desktop_, *win); }));
  EXPECT_EQ(app_.hits("/"), loads);

  // The agent may end before its answer to the click is on the bus: its exit is the answer.
  host.click("Quit");
  EXPECT_EQ(agent->wait(30s), 0) << agent_err();

  // The next start keeps tracking on, and is never paused.
  agent = start_agent();
  TrayHost again(desktop_.env().at("DBUS_SESSION_BUS_ADDRESS").value(), agent->pid());
  ASSERT_TRUE(again.find()) << agent_err();
  EXPECT_EQ(again.menu(),
            (Strings{"Open Corvane", "[ ] Pause tracking", "Disable tracking", "Quit"}));
}

TEST_F(DesktopE2e, WithoutXdgMimeSetupFailsWithTheStartError) {
  fs::path bin = desktop_.home() / "bin";
  fs::create_directories(bin);
  fs::create_symlink("/usr/bin/update-desktop-database", bin / "update-desktop-database");
  auto agent = start_agent({}, {{"PATH", bin.string()}});
  auto code = agent->wait(60s);
  ASSERT_TRUE(code);
  EXPECT_NE(*code, 0);
  EXPECT_NE(agent_err().find("Failed to setup app: error encountered during setup hook: "
                             "failed to run xdg-mime: "),
            std::string::npos)
      << agent_err();
}

}  // namespace
}  // namespace corvane::e2e
