// The built-in loader page in a real web view under Xvfb: where it takes the address from,
// how it retries, and how it leaves. The page bridge, fetch and setTimeout are replaced
// before the page's script runs by recorders that the test drives, so no attempt depends on
// the clock or the network.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/acl.h"
#include "platform/app_context.h"
#include "support.h"

namespace corvane::platform {
namespace {

using namespace std::chrono_literals;

// window.__fake: what app_url answers ("text" with a value, "reject", "throw"), whether the
// bridge object exists, the recorded fetches and timer waits, and the scheduled retry.
const char kFakes[] = R"JS(
(function () {
  const fake = { bridge: true, answer: { kind: "text", value: "http://127.0.0.1:9/" },
                 fetchOk: false, invoked: [], fetches: [], waits: [], next: null };
  window.__fake = fake;
  const bridge = { invoke: function (cmd) {
    fake.invoked.push(String(cmd));
    const a = fake.answer;
    if (a.kind === "throw") throw new Error("bridge gone");
    if (a.kind === "reject") return Promise.reject(a.value);
    return Promise.resolve(a.value);
  } };
  Object.defineProperty(window, "__CORVANE__", {
    get: function () { return fake.bridge ? bridge : undefined; } });
  window.fetch = function (url, options) {
    fake.fetches.push({ url: String(url), mode: options && options.mode,
                        cache: options && options.cache });
    return fake.fetchOk ? Promise.resolve(new Response(""))
                        : Promise.reject(new TypeError("Load failed"));
  };
  window.setTimeout = function (fn, ms) { fake.waits.push(ms); fake.next = fn; return 1; };
})();
)JS";

struct World {
  testing::Xvfb xvfb;
  testing::TempDir dir;
  AppContext context = build_app_context(builtin_assets());

  World() {
    testing::use_webview_environment(xvfb.display(), dir.path());
    gtk_init(nullptr, nullptr);
  }
};

World* world = nullptr;

// Every path of the asset scheme answers the loader page, as the shell does.
void serve_page(WebKitURISchemeRequest* request, gpointer) {
  const Asset& page = world->context.assets.at("/index.html");
  GInputStream* stream = g_memory_input_stream_new_from_data(
      page.bytes.data(), static_cast<gssize>(page.bytes.size()), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(page.bytes.size()),
                                   page.mime.c_str());
  g_object_unref(stream);
}

// One window showing the loader page at corvane-ui://app/index.html.
class LoaderPageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (world == nullptr) world = new World;
  }

  void SetUp() override {
    WebKitWebContext* web = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(web, kAssetScheme, serve_page, nullptr, nullptr);
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script =
        webkit_user_script_new(kFakes, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                         "user-content-manager", content, nullptr));
    g_object_unref(content);
    g_object_unref(web);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    gtk_widget_show_all(window_);
    webkit_web_view_load_uri(view_, asset_url("index.html").c_str());
    // The first attempt runs as the script loads and fails against the fake fetch.
    ASSERT_TRUE(until([&] { return eval("return __fake.waits.length") == "1"; }))
        << eval("return document.readyState");
  }

  void TearDown() override { gtk_widget_destroy(window_); }

  // Serves the main loop until `pred` holds, for up to 30 s.
  template <typename Pred>
  bool until(Pred pred) {
    auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
      testing::sleep_ms(10);
    }
    return false;
  }

  // Runs `body` as an async function in the page and returns its result as JSON text, or
  // "error: <message>" when it throws.
  std::string eval(const std::string& body) {
    // Shared with the callback, which may still come after a timeout.
    struct Call {
      std::optional<std::string> out;
    };
    auto call = std::make_shared<Call>();
    webkit_web_view_call_async_javascript_function(
        view_, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<Call>> owner(static_cast<std::shared_ptr<Call>*>(data));
          Call* c = owner->get();
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(view), result, &error);
          if (value == nullptr) {
            c->out = std::string("error: ") + (error ? error->message : "");
            g_clear_error(&error);
            return;
          }
          char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
          c->out = json ? json : "undefined";
          g_free(json);
          g_object_unref(value);
        },
        new std::shared_ptr<Call>(call));
    auto end = std::chrono::steady_clock::now() + 30s;
    while (!call->out && std::chrono::steady_clock::now() < end) {
      if (!g_main_context_iteration(nullptr, FALSE)) testing::sleep_ms(1);
    }
    return call->out.value_or("error: no answer");
  }

  static std::string quoted(const std::string& s) { return "\"" + s + "\""; }

  GtkWidget* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
};

TEST_F(LoaderPageTest, TakesTheBridgeAnswerThenLocalStorageThenTheDefaultEndpoint) {
  const std::string fallback = quoted(world->context.default_endpoint);
  struct Case {
    const char* what;
    const char* setup;  // page code that sets the fakes and the storage
    std::string expected;
  };
  const Case cases[] = {
      {"a text from app_url", R"(__fake.answer = {kind: "text", value: "http://a.test/x"};
         localStorage.setItem("corvane-app-url", "http://s.test/"))",
       quoted("http://a.test/x")},
      {"empty text, then storage", R"(__fake.answer = {kind: "text", value: ""};
         localStorage.setItem("corvane-app-url", "http://s.test/"))",
       quoted("http://s.test/")},
      {"null, then storage", R"(__fake.answer = {kind: "text", value: null};
         localStorage.setItem("corvane-app-url", "http://s.test/"))",
       quoted("http://s.test/")},
      {"refused call, then storage", R"(__fake.answer = {kind: "reject",
         value: "Command app_url not allowed by ACL"};
         localStorage.setItem("corvane-app-url", "http://s.test/"))",
       quoted("http://s.test/")},
      {"no bridge object, then storage", R"(__fake.bridge = false;
         localStorage.setItem("corvane-app-url", "http://s.test/"))",
       quoted("http://s.test/")},
      {"empty text, no storage", R"(__fake.answer = {kind: "text", value: ""};
         localStorage.removeItem("corvane-app-url"))",
       fallback},
      {"throwing bridge, empty storage", R"(__fake.answer = {kind: "throw"};
         localStorage.setItem("corvane-app-url", ""))",
       fallback},
      {"no bridge object, no storage", R"(__fake.bridge = false;
         localStorage.removeItem("corvane-app-url"))",
       fallback},
  };
  for (const Case& c : cases) {
    eval(R"(__fake.bridge = true; __fake.invoked = []; )" + std::string(c.setup));
    EXPECT_EQ(eval("return await appUrl()"), c.expected) << c.what;
    EXPECT_EQ(eval("return __fake.invoked"),
              eval("return __fake.bridge") == "true" ? R"(["app_url"])" : "[]")
        << c.what;
  }
}

TEST_F(LoaderPageTest, RetriesWithGrowingWaitsAndShowsTheNoticeFromTheSecondFailure) {
  const std::string notice = "return getComputedStyle(document.querySelector('.offline')).display";
  EXPECT_EQ(eval(notice), quoted("none")) << "after the first failure";
  EXPECT_EQ(eval("return __fake.fetches[0]"),
            R"({"url":"http://127.0.0.1:9/","mode":"no-cors","cache":"no-store"})");

  const char* const waits[] = {"[3000,6000]",
                               "[3000,6000,9000]",
                               "[3000,6000,9000,12000]",
                               "[3000,6000,9000,12000,15000]",
                               "[3000,6000,9000,12000,15000,15000]",
                               "[3000,6000,9000,12000,15000,15000,15000]"};
  for (size_t i = 0; i < std::size(waits); ++i) {
    // Each attempt asks for the address again.
    const std::string url = "http://127.0.0.1:9/" + std::to_string(i + 2);
    eval("__fake.answer = {kind: 'text', value: '" + url + "'}; await __fake.next()");
    EXPECT_EQ(eval("return __fake.waits"), waits[i]) << "attempt " << i + 2;
    EXPECT_EQ(eval("return __fake.fetches[__fake.fetches.length - 1].url"), quoted(url));
    EXPECT_EQ(eval(notice), quoted("block")) << "attempt " << i + 2;
  }
  EXPECT_EQ(eval("return attempt"), "7");
}

TEST_F(LoaderPageTest, ReachableAddressReplacesThePage) {
  const std::string target = asset_url("/reached");
  eval("__fake.fetchOk = true; __fake.answer = {kind: 'text', value: '" + target +
       "'}; __fake.next()");
  ASSERT_TRUE(until([&] {
    const char* uri = webkit_web_view_get_uri(view_);
    return uri != nullptr && target == uri && !webkit_web_view_is_loading(view_);
  })) << webkit_web_view_get_uri(view_);
  // The loader page is not left behind in the history.
  EXPECT_FALSE(webkit_web_view_can_go_back(view_));
}

}  // namespace
}  // namespace corvane::platform
