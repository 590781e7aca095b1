// The hidden window keeps the web application running: its timers fire and its page calls
// answer while the window is hidden, a "desktop-auth" link delivered then reaches its
// listener, and the window, shown again, paints what the page shows now. Runs in a
// desktop's environment (no switches that turn WebKit's compositing off), so that the
// window's own rendering settings are the ones at work. The page is served on the allowed
// origin http://localhost:3030.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "harness.h"

namespace corvane::e2e {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// A white page with one 400x200 box, red until a "desktop-auth" event turns it green. While
// the page is hidden, every second tick makes a page call and reports both.
const char kPage[] = R"HTML(<!doctype html>
<html><body style="margin:0;background:#ffffff">
<div id="box" style="width:400px;height:200px;background:#cc0000"></div>
<script>
const bridge = window.__CORVANE__;
const post = (path, v) => fetch(path, { method: "POST", body: JSON.stringify(v) });
let ticks = 0;
setInterval(async () => {
  ticks += 1;
  if (document.visibilityState !== "hidden") return;
  let version;
  try { version = { ok: await bridge.invoke("shell_version") }; } catch (e) { version = { err: e }; }
  post("/report-hidden", { ticks, version });
}, 1000);
bridge.listen("desktop-auth", async (e) => {
  document.getElementById("box").style.background = "#00aa00";
  post("/report-auth", { payload: e.payload, version: await bridge.invoke("shell_version") });
}).then(() => post("/report-ready", {}));
</script></body></html>)HTML";

constexpr unsigned kRed = 0xcc0000;
constexpr unsigned kGreen = 0x00aa00;
constexpr long kBox = 400 * 200;

// Pixels of the window close to `color`; nullopt while it is not shown.
std::optional<long> pixels_like(const std::string& display, unsigned long win, unsigned color) {
  auto g = window_geometry(display, win);
  auto unlike = pixels_unlike(display, win, color);
  if (!g || !unlike) return std::nullopt;
  return static_cast<long>(g->width) * g->height - *unlike;
}

// The window shows the page: white around a box of `color` and nothing of `other`.
bool shows_box(const std::string& display, unsigned long win, unsigned color, unsigned other) {
  auto box = pixels_like(display, win, color);
  auto stale = pixels_like(display, win, other);
  auto not_white = pixels_unlike(display, win, 0xffffff);
  return box && stale && not_white && *box > kBox * 95 / 100 && *box < kBox * 105 / 100 &&
         *stale < 100 && *not_white < kBox * 105 / 100;
}

TEST(HiddenWindowTest, PageRunsWhileHiddenAndPaintsItsNewStateWhenShown) {
  WebServer app(3030);
  app.page("/", kPage);
  Desktop desktop;
  desktop.start({{"CORVANE_APP_URL", "http://localhost:3030/"},
                 {"WEBKIT_DISABLE_COMPOSITING_MODE", std::nullopt},
                 {"WEBKIT_DISABLE_DMABUF_RENDERER", std::nullopt},
                 {"LIBGL_ALWAYS_SOFTWARE", std::nullopt}});
  auto win = desktop.find_window("Corvane Desktop");
  ASSERT_TRUE(win) << desktop.stderr_text();
  ASSERT_TRUE(app.wait_report("/report-ready", 90s)) << desktop.stderr_text();
  EXPECT_TRUE(
      testing::eventually([&] { return shows_box(desktop.display(), *win, kRed, kGreen); }, 30s))
      << "red box pixels: " << pixels_like(desktop.display(), *win, kRed).value_or(-1);
  const int loads = app.hits("/");

  auto hidden = [&] { return window_hidden(desktop.display(), *win); };
  ASSERT_TRUE(request_close(desktop.display(), *win));
  ASSERT_TRUE(testing::eventually(hidden));
  // Hidden for a while: the timer keeps firing and its page calls keep answering.
  ASSERT_TRUE(testing::eventually([&] { return app.reports("/report-hidden").size() >= 8; }, 30s))
      << "hidden ticks: " << app.reports("/report-hidden").size();
  for (const std::string& r : app.reports("/report-hidden")) {
    EXPECT_EQ(json::parse(r)["version"], json({{"ok", "0.1.0"}})) << r;
  }
  EXPECT_TRUE(hidden());
  EXPECT_EQ(app.reports("/report-auth").size(), 0u);

  // A later launch delivers a link: the listener hears it, and the window comes back.
  EXPECT_EQ(desktop.launch_again({"corvane://auth/callback?code=hidden"}), 0);
  auto auth = app.wait_report("/report-auth", 30s);
  ASSERT_TRUE(auth) << desktop.stderr_text();
  EXPECT_EQ(json::parse(*auth),
            json({{"payload", "corvane://auth/callback?code=hidden"}, {"version", "0.1.0"}}));
  EXPECT_EQ(app.hits("/"), loads) << "the page was loaded again";

  // Shown again, it paints the page as it is now: the green box, nothing of the red one.
  EXPECT_TRUE(
      testing::eventually([&] { return shows_box(desktop.display(), *win, kGreen, kRed); }, 30s))
      << "green: " << pixels_like(desktop.display(), *win, kGreen).value_or(-1)
      << ", red: " << pixels_like(desktop.display(), *win, kRed).value_or(-1)
      << ", not white: " << pixels_unlike(desktop.display(), *win, 0xffffff).value_or(-1);
  EXPECT_TRUE(desktop.process().running());
}

}  // namespace
}  // namespace corvane::e2e
