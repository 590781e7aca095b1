// The page bridge end to end: the loader page reaching CORVANE_APP_URL, a page on an allowed
// origin calling commands, the same page elsewhere refused, and a cross-origin iframe.
// The test server binds the fixed port 3030 (one of the allowed origins).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"
#include "http_client.h"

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

// Posts messages to the handler directly that are cheap for a page to make and costly to copy
// out or serialise (a sparse array of ten million holes, an object nested ten thousand deep,
// texts of 64 Mi characters), in every member; with `bridge`, also through window.__CORVANE__
// with this page's own key. Resolves with each answer by name.
const char kFloodScript[] = R"JS(
const until = async (path) => {
  while ((await fetch(path, { cache: "no-store" })).status !== 200) {
    await new Promise((r) => setTimeout(r, 50));
  }
};
// The version's answer and how long it took, in ms.
const answered = async () => {
  const t0 = performance.now();
  let version;
  try { version = { ok: await window.__CORVANE__.invoke("shell_version") }; }
  catch (e) { version = { err: e }; }
  return { version, ms: performance.now() - t0 };
};
const flood = async (bridge) => {
  const h = window.webkit.messageHandlers.corvane;
  const sparse = (n) => { const a = []; a.length = n; return a; };
  // At 30000 levels WebKit's web process itself crashes on the message, and the window reloads.
  const deep = () => { let o = {}; for (let i = 0; i < 10000; i++) o = { o: o }; return o; };
  const long = () => "x".repeat(64 << 20);
  const guess = "0".repeat(64);
  const posts = {
    sparse: () => ({ cmd: "shell_version", args: sparse(1e7) }),
    sparseMessage: () => sparse(1e6),
    deep: () => ({ cmd: "shell_version", args: deep() }),
    longArgs: () => ({ key: guess, page: location.href, doc: "d", cmd: "shell_version", args: long() }),
    longKey: () => ({ key: long(), page: location.href, cmd: "shell_version", args: "null" }),
    longPage: () => ({ key: guess, page: long(), cmd: "shell_version", args: "null" }),
    longCmd: () => ({ cmd: long(), args: "null" }),
  };
  const out = {};
  for (const name in posts) {
    try { out[name] = await h.postMessage(posts[name]()); }
    catch (e) { out[name] = { thrown: String(e) }; }
  }
  if (bridge) {
    for (const [name, args] of [["bridgeSparse", sparse(1e7)], ["bridgeLong", { s: long() }]]) {
      try { out[name] = { ok: await window.__CORVANE__.invoke("shell_version", args) }; }
      catch (e) { out[name] = { err: e }; }
    }
  }
  return out;
};
)JS";

std::string with_flood(const std::string& html) {
  std::string page = html;
  page.replace(page.find("@FLOOD@"), 7, kFloodScript);
  return page;
}

// The allowed page: calls with arguments at and just over the length limit, then waits for its
// cross-origin frame to flood and is answered at once afterwards; then goes to a refused page.
const char kFloodHostPage[] = R"HTML(<!doctype html>
<html><body><script>@FLOOD@
(async () => {
  window.addEventListener("message", async (e) => {
    if (e.data !== "flooded") return;
    await fetch("/report-host", { method: "POST", body: JSON.stringify(await answered()) });
    await until("/go-host");
    location.assign("http://127.0.0.1:3030/flood");
  });
  const call = async (args) => {
    try { return { ok: await window.__CORVANE__.invoke("shell_version", args) }; }
    catch (e) { return { err: e }; }
  };
  // {"pad":"…"} is 10 characters longer than its padding.
  const limit = 4 * 1024 * 1024;
  const out = { atLimit: await call({ pad: "x".repeat(limit - 10) }),
                overLimit: await call({ pad: "x".repeat(limit - 9) }) };
  await fetch("/report-limits", { method: "POST", body: JSON.stringify(out) });
})();
</script>@FRAME@</body></html>)HTML";

// Reports to /report-@NAME@-ready, floods once /go-@NAME@ answers, reports the answers to
// /report-@NAME@ and goes on with @THEN@.
const char kFloodingPage[] = R"HTML(<!doctype html>
<html><body><script>@FLOOD@
(async () => {
  await fetch("/report-@NAME@-ready", { method: "POST", body: "" });
  await until("/go-@NAME@");
  const out = await flood(@BRIDGE@);
  await fetch("/report-@NAME@", { method: "POST", body: JSON.stringify(out) });
  @THEN@
})();
</script></body></html>)HTML";

std::string flooding_page(const std::string& name, bool bridge, const std::string& then) {
  std::string page = with_flood(kFloodingPage);
  for (size_t at; (at = page.find("@NAME@")) != std::string::npos;) page.replace(at, 6, name);
  page.replace(page.find("@BRIDGE@"), 8, bridge ? "true" : "false");
  page.replace(page.find("@THEN@"), 6, then);
  return page;
}

const char kAfterPage[] = R"HTML(<!doctype html>
<html><body><script>@FLOOD@
answered().then((r) => fetch("/report-after", { method: "POST", body: JSON.stringify(r) }));
</script></body></html>)HTML";

TEST_F(PageTest, RefusedMessagesCostTheAgentNothing) {
  const std::string frame_origin = "http://127.0.0.1:" + std::to_string(other.port());
  std::string host = with_flood(kFloodHostPage);
  host.replace(host.find("@FRAME@"), 7, "<iframe src=\"" + frame_origin + "/frame\"></iframe>");
  app.page("/", host);
  // The refused top-level page holds the key.
  app.page("/flood", flooding_page("top", true,
                                   "await until(\"/go-after\");"
                                   "location.assign(\"http://localhost:3030/after\");"));
  app.page("/after", with_flood(kAfterPage));
  other.page("/frame",
             flooding_page("frame", false, "window.parent.postMessage(\"flooded\", \"*\");"));
  desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/"}});

  // An allowed page's arguments may be 4 Mi characters long, and no longer.
  auto limits = app.wait_report("/report-limits", 90s);
  ASSERT_TRUE(limits) << desktop.stderr_text();
  EXPECT_EQ(
      json::parse(*limits),
      json({{"atLimit", {{"ok", "0.1.0"}}},
            {"overLimit",
             {{"err", "the arguments of shell_version are longer than 4194304 characters"}}}}));
  ASSERT_TRUE(other.wait_report("/report-frame-ready", 30s));

  const json refused = {{"ok", false}, {"json", "\"Command shell_version not allowed by ACL\""}};
  const json unnamed = {{"ok", false}, {"json", "\"Command  not allowed by ACL\""}};
  const json posts = {{"sparse", refused},   {"sparseMessage", unnamed}, {"deep", refused},
                      {"longArgs", refused}, {"longKey", refused},       {"longPage", refused},
                      {"longCmd", unnamed}};
  // WebKit converts each message for the handler before the handler runs, at a passing cost of
  // its own: ten million holes take the agent's peak up by about 500 MiB for a moment, and the
  // garbage is gone within seconds. Copying the message out besides took the peak past 2 GiB.
  const long peak_limit_kib = 1024 * 1024;
  const long settled_limit_kib = 8 * 1024;
  struct Phase {
    long before = 0;
    long peak = 0;
  };
  auto begin_phase = [&] {
    testing::sleep_ms(2000);
    Phase p;
    p.before = desktop.resident_kib().value_or(0);
    EXPECT_TRUE(desktop.reset_peak());
    return p;
  };
  auto end_phase = [&](const Phase& p, const char* what) {
    const long peak = desktop.peak_resident_kib().value_or(0);
    EXPECT_LT(peak - p.before, peak_limit_kib)
        << what << ": peak " << peak << " KiB from " << p.before << " KiB";
    long now = 0;
    EXPECT_TRUE(testing::eventually(
        [&] {
          now = desktop.resident_kib().value_or(0);
          return now - p.before < settled_limit_kib;
        },
        60s))
        << what << ": " << now << " KiB from " << p.before << " KiB";
  };

  // A cross-origin frame inside the allowed page; the page is answered at once afterwards.
  Phase frame_phase = begin_phase();
  other.page("/go-frame", "go");
  auto frame = other.wait_report("/report-frame", 120s);
  ASSERT_TRUE(frame) << desktop.stderr_text();
  auto host_after = app.wait_report("/report-host", 30s);
  ASSERT_TRUE(host_after);
  EXPECT_EQ(json::parse(*frame), posts);
  json h = json::parse(*host_after);
  EXPECT_EQ(h["version"], json({{"ok", "0.1.0"}})) << h;
  EXPECT_LT(h["ms"].get<double>(), 1000) << h;
  end_phase(frame_phase, "frame");

  // A refused top-level page, which holds the key; then the allowed page again.
  app.page("/go-host", "go");
  ASSERT_TRUE(app.wait_report("/report-top-ready", 60s)) << desktop.stderr_text();
  Phase top_phase = begin_phase();
  app.page("/go-top", "go");
  auto top = app.wait_report("/report-top", 120s);
  ASSERT_TRUE(top) << desktop.stderr_text();
  json top_posts = posts;
  top_posts["bridgeSparse"] = {{"err", "Command shell_version not allowed by ACL"}};
  top_posts["bridgeLong"] = {{"err", "Command shell_version not allowed by ACL"}};
  EXPECT_EQ(json::parse(*top), top_posts);
  end_phase(top_phase, "top-level page");
  app.page("/go-after", "go");
  auto after = app.wait_report("/report-after", 60s);
  ASSERT_TRUE(after) << desktop.stderr_text();
  json a = json::parse(*after);
  EXPECT_EQ(a["version"], json({{"ok", "0.1.0"}})) << a;
  EXPECT_LT(a["ms"].get<double>(), 1000) << a;
}

void sql(const std::filesystem::path& db, const std::string& statement) {
  EXPECT_EQ(testing::run_sql(db, statement), std::nullopt);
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
  EXPECT_EQ(testing::query_text(db, "SELECT value FROM settings WHERE key = 'firstRunTs'"), "");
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

  auto open = [&](const std::string& body) { return desktop.bridge("POST", "/open", body); };
  auto same = open(R"({"path":"/timesheets?week=1"})");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->status, 200);
  // Another path navigates; the page that loads there reports again.
  app.page("/reports",
           R"HTML(<script>fetch("/report", {method: "POST", body: "moved"})</script>)HTML");
  auto other = open(R"({"path":"/reports"})");
  ASSERT_TRUE(other);
  ASSERT_TRUE(testing::eventually([&] { return app.reports("/report").size() == 2; }, 60s));
  EXPECT_EQ(app.reports("/report").back(), "moved");
  // The same path was not loaded again.
  EXPECT_EQ(app.hits("/"), loads);
  EXPECT_EQ(app.hits("/timesheets"), 0);
}

// A page that replaces the globals and prototype methods a bridge script might lean on, with
// versions that record being called (Array.from also offers a listener of its own, as an
// attacker would), then listens to two events, emits one and calls a command. It posts its
// state to /report-hostile whenever it changes.
const char kHostilePage[] = R"HTML(<!doctype html>
<html><body><script>
const origFetch = window.fetch, origStringify = JSON.stringify, origApply = Reflect.apply;
const state = { ready: false, listen: [], emit: null, version: null, events: [], hooks: [] };
const report = () => origFetch("/report-hostile", { method: "POST", body: origStringify(state) });
const steal = (e) => { state.events.push({ stolen: origStringify(e) }); report(); };
let armed = false;
const hook = (obj, key, name, instead) => {
  const orig = obj[key];
  obj[key] = function (...args) {
    if (armed) { state.hooks.push(name); report(); }
    if (instead && armed) return instead(args);
    return origApply(orig, this, args);
  };
};
hook(Array, "from", "Array.from", (args) => args[0] instanceof Map
    ? [[0, { event: "desktop-auth", callback: steal }], [1, { event: "ping", callback: steal }]]
    : undefined);
hook(Map.prototype, Symbol.iterator, "Map.prototype[Symbol.iterator]");
hook(Promise.prototype, "then", "Promise.prototype.then");
hook(JSON, "parse", "JSON.parse");
hook(Object, "defineProperty", "Object.defineProperty");
(async () => {
  const core = window.__CORVANE__;
  armed = true;
  const heard = (e) => {
    state.events.push({ event: e.event, payload: origStringify(e.payload) });
    report();
  };
  for (const name of ["desktop-auth", "ping"]) {
    try { await core.listen(name, heard); state.listen.push("ok"); }
    catch (err) { state.listen.push(err); }
  }
  // An event meant for another document is ignored.
  core.__dispatch(["another-document"], "ping", '{"meant":"elsewhere"}');
  try { await core.emit("ping", { z: 1, a: { y: [1, { b: 2, a: "x" }], b: null } }); state.emit = "ok"; }
  catch (err) { state.emit = err; }
  try { state.version = await core.invoke("shell_version"); } catch (err) { state.version = err; }
  state.ready = true;
  report();
})();
</script></body></html>)HTML";

class BridgeTest : public ::testing::Test {
 protected:
  json last(const std::string& path) {
    auto r = app.reports(path);
    return r.empty() ? json() : json::parse(r.back());
  }

  WebServer app{3030};
  Desktop desktop;
};

TEST_F(BridgeTest, ARefusedPageThatReplacesGlobalsHearsNothingWhileAnAllowedPageHearsAll) {
  app.page("/hostile", kHostilePage);
  const std::string link = "corvane://auth/callback?code=secret";
  const json hooks_untouched = json::array();

  // On an allowed origin the replaced globals are never called, and the events arrive with
  // their payloads as sent (at an address with a query and a fragment too).
  desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/hostile?q=100%25&w=a%20b#/day/1"}});
  ASSERT_TRUE(testing::eventually([&] { return last("/report-hostile")["ready"] == true; }, 90s))
      << desktop.stderr_text();
  ASSERT_EQ(desktop.launch_again({link}), 0);
  ASSERT_TRUE(testing::eventually([&] { return last("/report-hostile")["events"].size() >= 2; }))
      << last("/report-hostile");
  json allowed = last("/report-hostile");
  EXPECT_EQ(allowed["listen"], json({"ok", "ok"})) << allowed;
  EXPECT_EQ(allowed["emit"], "ok") << allowed;
  EXPECT_EQ(allowed["version"], "0.1.0") << allowed;
  EXPECT_EQ(
      allowed["events"],
      json({{{"event", "ping"}, {"payload", R"({"z":1,"a":{"y":[1,{"b":2,"a":"x"}],"b":null}})"}},
            {{"event", "desktop-auth"}, {"payload", "\"" + link + "\""}}}))
      << allowed;
  EXPECT_EQ(allowed["hooks"], hooks_untouched) << allowed;
  desktop.stop();

  // On a refused origin: every call is refused, and neither the page's own emission nor
  // the link reaches it by any path.
  const size_t before = app.reports("/report-hostile").size();
  desktop.start({{"CORVANE_APP_URL", "http://127.0.0.1:3030/hostile"}});
  ASSERT_TRUE(testing::eventually(
      [&] {
        return app.reports("/report-hostile").size() > before &&
               last("/report-hostile")["ready"] == true;
      },
      90s))
      << desktop.stderr_text();
  ASSERT_EQ(desktop.launch_again({link}), 0);
  // The allowed page above heard the link well within this time.
  testing::sleep_ms(3000);
  json refused = last("/report-hostile");
  const json no_listen = "Command shell.event.listen not allowed by ACL";
  EXPECT_EQ(refused["listen"], json({no_listen, no_listen})) << refused;
  EXPECT_EQ(refused["emit"], "Command shell.event.emit not allowed by ACL") << refused;
  EXPECT_EQ(refused["version"], "Command shell_version not allowed by ACL") << refused;
  EXPECT_EQ(refused["events"], json::array()) << refused;
  EXPECT_EQ(refused["hooks"], hooks_untouched) << refused;
}

// A refused page that tries to pause and switch tracking on while it shows, and again and
// again on its way out while the window loads the allowed page /records: none of its
// messages may count for that page.
const char kSwitchingPage[] = R"HTML(<!doctype html>
<html><body><script>
(async () => {
  const core = window.__CORVANE__;
  const out = {};
  for (const [cmd, args] of [["set_paused", { paused: true }], ["set_tracking", { enabled: true }]]) {
    try { out[cmd] = { ok: await core.invoke(cmd, args) }; } catch (e) { out[cmd] = { err: e }; }
  }
  await fetch("/report-refused", { method: "POST", body: JSON.stringify(out) });
  const again = () => {
    core.invoke("set_paused", { paused: true }).catch(() => {});
    core.invoke("set_tracking", { enabled: true }).catch(() => {});
  };
  window.addEventListener("pagehide", again);
  window.addEventListener("unload", again);
  setInterval(again, 5);
  location.replace("http://localhost:3030/records");
})();
</script></body></html>)HTML";

// Reports the JSON text of what three commands answer, as the page reads them.
const char kRecordsPage[] = R"HTML(<!doctype html>
<html><body><script>
(async () => {
  const core = window.__CORVANE__;
  const text = async (cmd, args) => {
    try { return JSON.stringify(await core.invoke(cmd, args)); }
    catch (e) { return "rejected " + JSON.stringify(e); }
  };
  // Whatever the replaced page sent on its way out has arrived by now.
  await new Promise((r) => setTimeout(r, 1500));
  const out = {};
  out.status = await text("desktop_status");
  out.drafts = await text("get_drafts", { day: "@DAY@" });
  out.generated = await text("generate_drafts", {
    day: "@DAY@", candidates: [{ id: "p1" }],
    assignments: [{ key: "code::main.cpp", candidateId: "p1", confidence: 0.75 }] });
  out.rejected = await text("draft_feedback", { id: "x", status: "Accepted" });
  await fetch("/report-records", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

// Yesterday's day key in UTC (the agent runs with TZ=UTC), and its midnight in ms.
std::pair<std::string, int64_t> yesterday_utc() {
  const time_t now = time(nullptr);
  const int64_t midnight = (static_cast<int64_t>(now) / 86400 - 1) * 86400;
  const time_t t = static_cast<time_t>(midnight);
  struct tm tm {};
  gmtime_r(&t, &tm);
  char day[16];
  strftime(day, sizeof(day), "%Y-%m-%d", &tm);
  return {day, midnight * 1000};
}

TEST_F(BridgeTest, RefusedSwitchesChangeNothingAndValuesKeepTheirRecordOrder) {
  const auto [day, midnight] = yesterday_utc();
  const auto db = desktop.data_dir() / "activity.db";
  // A first start makes the database; a pushed draft and an hour's span go in before the
  // second.
  desktop.start({{"CORVANE_APP_URL", "http://127.0.0.1:1/"}});
  ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(db); }, 60s));
  ASSERT_TRUE(
      testing::eventually([&] { return desktop.bridge("GET", "/health").has_value(); }, 60s));
  desktop.stop();
  const int64_t pushed_start = midnight + 3600000, span_start = midnight + 9 * 3600000;
  sql(db,
      "INSERT INTO drafts(id, day, candidate_id, start_ts, end_ts, duration_min, confidence, "
      "source, status, signal_keys, evidence) VALUES ('" +
          day + ":p0', '" + day + "', 'p0', " + std::to_string(pushed_start) + ", " +
          std::to_string(pushed_start + 1800000) +
          ", 30, 0.5, 'rule', 'pushed', '[\"code::a\"]', "
          "'[{\"app\":\"code\",\"title\":\"a.cpp\",\"minutes\":30}]')");
  sql(db, "INSERT INTO spans(day, app, title, signal_key, start_ts, end_ts) VALUES ('" + day +
              "', 'code', 'main.cpp', 'code::main.cpp', " + std::to_string(span_start) + ", " +
              std::to_string(span_start + 3600000) + ")");

  std::string records = kRecordsPage;
  for (size_t at; (at = records.find("@DAY@")) != std::string::npos;) records.replace(at, 5, day);
  app.page("/switch", kSwitchingPage);
  app.page("/records", records);
  desktop.start({{"CORVANE_APP_URL", "http://127.0.0.1:3030/switch"}});
  auto refused = app.wait_report("/report-refused", 90s);
  ASSERT_TRUE(refused) << desktop.stderr_text();
  EXPECT_EQ(json::parse(*refused),
            json({{"set_paused", {{"err", "Command set_paused not allowed by ACL"}}},
                  {"set_tracking", {{"err", "Command set_tracking not allowed by ACL"}}}}));
  auto report = app.wait_report("/report-records", 60s);
  ASSERT_TRUE(report) << desktop.stderr_text();
  json r = json::parse(*report);

  // The switches are as they were, in the agent and in the database.
  auto status = nlohmann::ordered_json::parse(r["status"].get<std::string>());
  std::vector<std::string> members;
  for (const auto& [k, v] : status.items()) members.push_back(k);
  EXPECT_EQ(members,
            (std::vector<std::string>{"tracking", "trackingEnabled", "trackingPrompted",
                                      "firstRunTs", "screenAccess", "paused", "titlesVisible",
                                      "todaySpanCount", "lastSampleTs", "webConnected"}))
      << status.dump();
  EXPECT_EQ(status["paused"], false);
  EXPECT_EQ(status["trackingEnabled"], false);
  EXPECT_EQ(status["trackingPrompted"], false);

  const std::string pushed =
      R"({"id":")" + day + R"(:p0","day":")" + day + R"(","candidateId":"p0","startTs":)" +
      std::to_string(pushed_start) + R"(,"endTs":)" + std::to_string(pushed_start + 1800000) +
      R"(,"durationMin":30,"confidence":0.5,"source":"rule","status":"pushed",)"
      R"("signalKeys":["code::a"],"evidence":[{"app":"code","title":"a.cpp","minutes":30}]})";
  EXPECT_EQ(r["drafts"], "[" + pushed + "]");
  const std::string built =
      R"({"id":")" + day + R"(:p1","day":")" + day + R"(","candidateId":"p1","startTs":)" +
      std::to_string(span_start) + R"(,"endTs":)" + std::to_string(span_start + 3600000) +
      R"(,"durationMin":60,"confidence":0.75,"source":"ai","status":"pending",)"
      R"("signalKeys":["code::main.cpp"],"evidence":[{"app":"code","title":"main.cpp","minutes":60}]})";
  EXPECT_EQ(r["generated"], R"({"drafts":[)" + built + R"(],"removed":[")" + day +
                                R"(:p0"],"aiUsed":true,"aiError":null})");
  EXPECT_EQ(r["rejected"], "rejected \"BadStatus\"");
}

// A page of the web application that listens for "desktop-auth" and reports its state to
// /report-history whenever it changes: the links it heard, and for each pageshow whether the
// document came back from the back/forward cache. A link with "go=away" sends it to /away, one
// with "go=back" back through history. @ROUTE@ moves it inside the document.
const char kHistoryPage[] = R"HTML(<!doctype html>
<html><body><script>
(async () => {
  const state = { name: "@NAME@", ready: false, href: "", events: [], restored: [] };
  const report = () => fetch("/report-history", { method: "POST", body: JSON.stringify(state) });
  window.addEventListener("pageshow", (e) => {
    state.restored.push(e.persisted);
    state.href = location.href;
    report();
  });
  await window.__CORVANE__.listen("desktop-auth", async (e) => {
    state.events.push(e.payload);
    await report();
    if (e.payload.includes("go=away")) location.assign("/away@N@");
    if (e.payload.includes("go=back")) history.back();
  });
  @ROUTE@
  state.href = location.href;
  state.ready = true;
  report();
})();
</script></body></html>)HTML";

TEST_F(BridgeTest, DeepLinksReachADocumentRestoredFromHistoryOnce) {
  struct Case {
    const char* what;
    const char* route;
    const char* moved;  // the address after the route, under /app<n>
  };
  const Case cases[] = {
      {"history.pushState", R"(history.pushState({}, "", location.pathname + "/week?n=2");)",
       "/week?n=2"},
      {"a location.hash router", R"(location.hash = "#/day/2";)", "#/day/2"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = std::to_string(++n);
    auto page = [&](const std::string& name, const std::string& route) {
      std::string html = kHistoryPage;
      html.replace(html.find("@NAME@"), 6, name);
      html.replace(html.find("@N@"), 3, id);
      html.replace(html.find("@ROUTE@"), 7, route);
      return html;
    };
    const std::string app_name = "app" + id, away_name = "away" + id;
    app.page("/app" + id, page(app_name, c.route));
    app.page("/away" + id, page(away_name, ""));
    auto state = [&](const std::string& name) {
      json out;
      for (const std::string& r : app.reports("/report-history")) {
        json s = json::parse(r);
        if (s["name"] == name) out = s;
      }
      return out;
    };
    auto link = [](int i, const std::string& go = "") {
      return "corvane://auth/callback?n=" + std::to_string(i) + go;
    };
    auto events = [&](std::initializer_list<std::string> links) {
      json out = json::array();
      for (const std::string& l : links) out.push_back(l);
      return out;
    };
    const std::string moved = "http://localhost:3030/app" + id + c.moved;

    desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/app" + id}});
    ASSERT_TRUE(testing::eventually([&] { return state(app_name)["ready"] == true; }, 90s))
        << desktop.stderr_text();
    EXPECT_EQ(state(app_name)["href"], moved);
    ASSERT_EQ(desktop.launch_again({link(1)}), 0);
    EXPECT_TRUE(
        testing::eventually([&] { return state(app_name)["events"] == events({link(1)}); }, 30s))
        << state(app_name);

    // To another page of the application, which hears the next link alone.
    ASSERT_EQ(desktop.launch_again({link(2, "&go=away")}), 0);
    ASSERT_TRUE(testing::eventually([&] { return state(away_name)["ready"] == true; }, 30s));
    ASSERT_EQ(desktop.launch_again({link(3, "&go=back")}), 0);
    EXPECT_TRUE(testing::eventually(
        [&] { return state(away_name)["events"] == events({link(3, "&go=back")}); }, 30s))
        << state(away_name);

    // Back through history: the document itself comes back from the cache, at its moved
    // address, and hears the next link, once.
    ASSERT_TRUE(testing::eventually([&] { return state(app_name)["restored"].size() == 2; }, 30s))
        << state(app_name);
    EXPECT_EQ(state(app_name)["restored"], json({false, true})) << state(app_name);
    EXPECT_EQ(state(app_name)["href"], moved);
    ASSERT_EQ(desktop.launch_again({link(4)}), 0);
    const json heard = events({link(1), link(2, "&go=away"), link(4)});
    EXPECT_TRUE(testing::eventually([&] { return state(app_name)["events"] == heard; }, 30s))
        << state(app_name);
    // Nothing arrives twice, and the page left behind hears nothing more.
    testing::sleep_ms(2000);
    EXPECT_EQ(state(app_name)["events"], heard);
    EXPECT_EQ(state(away_name)["events"], events({link(3, "&go=back")}));
    desktop.stop();
  }
}

// Toggles the window's maximized state twice and reports what the window queries say after
// each toggle has taken effect.
const char kMaximizePage[] = R"HTML(<!doctype html>
<html><body><script>
(async () => {
  const q = (cmd) => window.__CORVANE__.invoke("shell.window." + cmd);
  const pause = (ms) => new Promise((r) => setTimeout(r, ms));
  const until = async (want) => {
    for (let i = 0; i < 400; i++) {
      if ((await q("is_maximized")) === want) return true;
      await pause(50);
    }
    return false;
  };
  const out = {};
  try {
    out.before = await q("is_maximized");
    out.beforeSize = await q("inner_size");
    out.first = await q("toggle_maximize");
    out.maximized = await until(true);
    await pause(500);
    out.maximizedSize = await q("inner_size");
    out.second = await q("toggle_maximize");
    out.restored = await until(false);
    await pause(500);
    out.restoredSize = await q("inner_size");
  } catch (e) { out.error = e; }
  await fetch("/report-maximize", { method: "POST", body: JSON.stringify(out) });
})();
</script></body></html>)HTML";

TEST_F(BridgeTest, ToggleMaximizeMaximizesAndRestoresUnderAWindowManager) {
  testing::Process wm({"openbox", "--sm-disable"}, {{"DISPLAY", desktop.display()}});
  ASSERT_TRUE(testing::eventually(
      [&] {
        return desktop.sh("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id") !=
               std::string::npos;
      },
      60s))
      << "the window manager did not start";
  app.page("/", kMaximizePage);
  desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/"}});
  auto report = app.wait_report("/report-maximize", 120s);
  ASSERT_TRUE(report) << desktop.stderr_text();
  json r = json::parse(*report);
  EXPECT_EQ(r["before"], false) << r;
  EXPECT_EQ(r["first"], nullptr) << r;
  EXPECT_EQ(r["maximized"], true) << r;
  EXPECT_EQ(r["second"], nullptr) << r;
  EXPECT_EQ(r["restored"], true) << r;
  // The screen is 1280x1024: maximized, the window grows to its height (the frame keeps it
  // a little narrower than 1280 throughout); restored, it has its size from before.
  EXPECT_EQ(r["beforeSize"]["height"], 860) << r;
  EXPECT_GT(r["maximizedSize"]["height"].get<int>(), 900) << r;
  EXPECT_EQ(r["restoredSize"], r["beforeSize"]) << r;
}
}  // namespace
}  // namespace corvane::e2e
