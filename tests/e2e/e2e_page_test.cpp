// The page bridge end to end: the loader page reaching CORVANE_APP_URL, a page on an allowed
// origin calling commands, the same page elsewhere refused, and a cross-origin iframe.
// The test server binds the fixed port 3030 (one of the allowed origins).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Calls each command and posts {name: {ok: value} | {err: value}} to /report.
const char kCallerPage[] = R"HTML(<!doctype html>
<html><body><h1>web app</h1>
<script>
(async () => {
  const out = { href: location.href, bridge: typeof window.__CORVANE__ };
  const calls = [
    ["app_url"], ["shell_version"], ["bridge_info"], ["desktop_status"],
    ["take_pending_deep_link"], ["get_drafts", { day: "2025-03-04" }], ["get_drafts#noday", {}],
    ["set_paused", { paused: "true" }],
    ["shell.window.title"], ["shell.window.inner_size"], ["shell.window.is_maximized"],
    ["shell.window.is_decorated"], ["shell.window.theme"], ["shell.window.get_all_windows"], ["shell.window.is_resizable"], ["shell.app.version"],
    ["shell.window.toggle_maximize"], ["shell.window.set_title", { title: "x" }],
    ["shell.window.hide"], ["nope"], ["APP_URL"], ["plugin.deep-link.get_current"],
  ];
  for (const [label, args] of calls) {
    const name = label.split("#")[0];
    try { out[label] = { ok: await window.__CORVANE__.invoke(name, args) }; }
    catch (e) { out[label] = { err: e }; }
  }
  try { out.deepLink = { ok: await window.__CORVANE__.deepLink.getCurrent() }; }
  catch (e) { out.deepLink = { err: e }; }
  try { out.log = { ok: await window.__CORVANE__.log.info("hello") }; }
  catch (e) { out.log = { err: e }; }
  try {
    let resolve;
    const got = new Promise((r) => { resolve = r; });
    await window.__CORVANE__.listen("ping", resolve);
    await window.__CORVANE__.emit("ping", { n: 1 });
    const e = await Promise.race([got, new Promise((r) => setTimeout(() => r("timeout"), 5000))]);
    out.event = { ok: e === "timeout" ? e : { event: e.event, payload: e.payload } };
  } catch (e) { out.event = { err: e }; }
  await fetch("/report", { method: "POST", body: JSON.stringify(out) });
})();
</script>
@FRAME@
</body></html>)HTML";

// Inside a cross-origin iframe: tries the message handler directly, without and with a
// guessed key, and reads the parent's bridge.
const char kFramePage[] = R"HTML(<!doctype html>
<html><body><script>
(async () => {
  const out = { bridge: typeof window.__CORVANE__ };
  const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.corvane;
  out.handler = typeof h;
  for (const [name, msg] of [["nokey", { cmd: "shell_version", args: {} }],
                             ["guessed", { key: "0".repeat(64), cmd: "shell_version", args: {} }]]) {
    try { out[name] = h ? await h.postMessage(msg) : "no handler"; }
    catch (e) { out[name] = { thrown: String(e) }; }
  }
  try { out.parent = typeof window.parent.__CORVANE__; } catch (e) { out.parent = "blocked"; }
  await fetch("/report-frame", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

std::string caller_page(const std::string& frame_html = "") {
  std::string page = kCallerPage;
  page.replace(page.find("@FRAME@"), 7, frame_html);
  return page;
}

class PageTest : public ::testing::Test {
 protected:
  // Starts the agent on `url` and returns the caller page's report.
  json run_on(const std::string& url) {
    desktop.start({{"CORVANE_APP_URL", url}});
    auto report =
        (url.find(":3030") != std::string::npos ? app : other).wait_report("/report", 90s);
    if (!report) {
      ADD_FAILURE() << "no report from " << url << "\n" << desktop.stderr_text();
      return json();
    }
    return json::parse(*report);
  }

  WebServer app{3030};
  WebServer other;
  Desktop desktop;
};

TEST_F(PageTest, AllowedOriginCallsCommandsAndOthersAreRefused) {
  const std::string frame_origin = "http://127.0.0.1:" + std::to_string(other.port());
  app.page("/", caller_page("<iframe src=\"" + frame_origin + "/frame\"></iframe>"));
  other.page("/frame", kFramePage);
  const std::string url = "http://localhost:3030/";
  json r = run_on(url);
  ASSERT_TRUE(r.is_object());

  EXPECT_EQ(r["href"], url);
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["app_url"], json({{"ok", url}}));
  EXPECT_EQ(r["shell_version"], json({{"ok", "0.1.0"}}));
  EXPECT_EQ(r["bridge_info"]["ok"]["port"], desktop.bridge_port()) << r["bridge_info"];
  EXPECT_TRUE(r["desktop_status"].contains("ok")) << r["desktop_status"];
  EXPECT_EQ(r["take_pending_deep_link"], json({{"ok", nullptr}}));
  EXPECT_EQ(r["get_drafts"], json({{"ok", json::array()}}));
  EXPECT_EQ(r["get_drafts#noday"],
            json({{"err",
                   "invalid args `day` for command `get_drafts`: command get_drafts "
                   "missing required key day"}}));
  EXPECT_EQ(r["set_paused"]["err"],
            "invalid args `paused` for command `set_paused`: invalid type: string \"true\", "
            "expected a boolean");
  EXPECT_EQ(r["shell.window.title"], json({{"ok", "Corvane Desktop"}}));
  EXPECT_EQ(r["shell.window.inner_size"], json({{"ok", {{"width", 1280}, {"height", 860}}}}));
  EXPECT_EQ(r["shell.window.is_maximized"], json({{"ok", false}}));
  EXPECT_EQ(r["shell.window.is_decorated"], json({{"ok", true}}));
  EXPECT_EQ(r["shell.window.theme"], json({{"ok", "light"}}));
  EXPECT_EQ(r["shell.window.get_all_windows"], json({{"ok", {"main"}}}));
  EXPECT_EQ(r["shell.window.is_resizable"], json({{"ok", true}}));
  EXPECT_EQ(r["shell.app.version"], json({{"ok", "0.1.0"}}));
  // Without a window manager nothing maximizes the window, but the call is answered.
  EXPECT_EQ(r["shell.window.toggle_maximize"], json({{"ok", nullptr}}));
  for (const char* name : {"shell.window.set_title", "shell.window.hide", "nope", "APP_URL",
                           "plugin.deep-link.get_current"}) {
    EXPECT_EQ(r[name], json({{"err", std::string("Command ") + name + " not allowed by ACL"}}))
        << name;
  }
  EXPECT_EQ(r["deepLink"],
            json({{"err", "Command plugin.deep-link.get_current not allowed by ACL"}}));
  EXPECT_EQ(r["log"], json({{"err", "Command plugin.log.log not allowed by ACL"}}));
  EXPECT_EQ(r["event"], json({{"ok", {{"event", "ping"}, {"payload", {{"n", 1}}}}}}));

  auto frame = other.wait_report("/report-frame", 30s);
  ASSERT_TRUE(frame);
  json f = json::parse(*frame);
  EXPECT_EQ(f["bridge"], "undefined");
  EXPECT_EQ(f["parent"], "blocked");
  // WebKit hands the message handler to every frame; without the key it gets nothing.
  const json refused = {{"ok", false}, {"json", "\"Command shell_version not allowed by ACL\""}};
  EXPECT_EQ(f["handler"], "object") << f;
  EXPECT_EQ(f["nokey"], refused) << f;
  EXPECT_EQ(f["guessed"], refused) << f;
}

TEST_F(PageTest, SamePageOnAnotherHostIsRefused) {
  app.page("/", caller_page());
  json r = run_on("http://127.0.0.1:3030/");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["app_url"], json({{"err", "Command app_url not allowed by ACL"}}));
  EXPECT_EQ(r["shell.window.title"],
            json({{"err", "Command shell.window.title not allowed by ACL"}}));
  EXPECT_EQ(r["event"], json({{"err", "Command shell.event.listen not allowed by ACL"}}));
}

TEST_F(PageTest, SamePageOnAnotherPortIsRefused) {
  other.page("/", caller_page());
  json r = run_on("http://localhost:" + std::to_string(other.port()) + "/");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["bridge"], "object");
  EXPECT_EQ(r["shell_version"], json({{"err", "Command shell_version not allowed by ACL"}}));
  EXPECT_EQ(r["desktop_status"], json({{"err", "Command desktop_status not allowed by ACL"}}));
}

TEST_F(PageTest, ErrorStatusCountsAsReachable) {
  // The address answers 404; the loader navigates to it all the same.
  app.page("/gone", caller_page(), 404);
  json r = run_on("http://localhost:3030/gone");
  ASSERT_TRUE(r.is_object());
  EXPECT_EQ(r["href"], "http://localhost:3030/gone");
  EXPECT_EQ(r["shell_version"], json({{"ok", "0.1.0"}}));
}

void sql(const std::filesystem::path& db, const std::string& statement) {
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  sqlite3_busy_timeout(c, 5000);
  EXPECT_EQ(sqlite3_exec(c, statement.c_str(), nullptr, nullptr, nullptr), SQLITE_OK)
      << sqlite3_errmsg(c);
  sqlite3_close(c);
}

TEST_F(PageTest, TrackingSwitchIsOnOnlyForExactlyOne) {
  app.page("/", R"(<!doctype html><html><body><script>
    window.__CORVANE__.invoke("desktop_status").then(
      (s) => fetch("/report", { method: "POST", body: JSON.stringify(s) }),
      (e) => fetch("/report-error", { method: "POST", body: JSON.stringify(e) }));
  </script></body></html>)");
  const auto db = desktop.data_dir() / "activity.db";
  desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/"}});
  ASSERT_TRUE(app.wait_report("/report", 90s))
      << desktop.stderr_text() << ::testing::PrintToString(app.reports("/report-error"));
  desktop.stop();

  struct Case {
    const char* value;
    bool enabled;
  };
  const Case cases[] = {{"1", true}, {"true", false}, {"01", false}, {" 1", false}, {"0", false}};
  for (const Case& c : cases) {
    // An empty first-run time counts as present and stays as it is.
    sql(db, std::string("INSERT OR REPLACE INTO settings(key, value) VALUES "
                        "('trackingEnabled', '") +
                c.value + "'), ('firstRunTs', '')");
    size_t before = app.reports().size();
    desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/"}});
    ASSERT_TRUE(testing::eventually([&] { return app.reports().size() > before; }, 90s))
        << c.value << "\n"
        << desktop.stderr_text();
    testing::sleep_ms(1000);
    ASSERT_EQ(app.reports().size(), before + 1) << ::testing::PrintToString(app.reports());
    json status = json::parse(app.reports().back());
    EXPECT_EQ(status["trackingEnabled"], c.enabled) << "trackingEnabled = '" << c.value << "'";
    EXPECT_EQ(status["paused"], false);
    EXPECT_EQ(status["firstRunTs"], 0) << "the empty text reads as no number";
    desktop.stop();
  }
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &c), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(c, "SELECT value FROM settings WHERE key = 'firstRunTs'", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))), "");
  sqlite3_finalize(st);
  sqlite3_close(c);
}

TEST_F(PageTest, OpenComparesWithTheAddressThePageShowsNow) {
  // The web application moves itself with history.pushState; the bridge's /open must see the
  // moved address, not the one the page was loaded from.
  app.page("/", R"HTML(<!doctype html><html><body><script>
history.pushState({}, "", "/timesheets?week=1");
fetch("/report", { method: "POST", body: location.pathname + location.search });
</script></body></html>)HTML");
  desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/"}});
  ASSERT_EQ(app.wait_report("/report", 90s).value_or(""), "/timesheets?week=1")
      << desktop.stderr_text();
  const int loads = app.hits("/");  // the loader's probe and the page itself

  httplib::Client bridge("127.0.0.1", desktop.bridge_port());
  auto same = bridge.Post("/open", R"({"path":"/timesheets?week=1"})", "application/json");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  // Another path navigates; the page that loads there reports again.
  app.page("/reports",
           R"HTML(<script>fetch("/report", {method: "POST", body: "moved"})</script>)HTML");
  auto other = bridge.Post("/open", R"({"path":"/reports"})", "application/json");
  ASSERT_TRUE(other);
  ASSERT_TRUE(testing::eventually([&] { return app.reports("/report").size() == 2; }, 60s));
  EXPECT_EQ(app.reports("/report").back(), "moved");
  // The same path was not loaded again.
  EXPECT_EQ(app.hits("/"), loads);
  EXPECT_EQ(app.hits("/timesheets"), 0);
}

}  // namespace
}  // namespace corvane::e2e
