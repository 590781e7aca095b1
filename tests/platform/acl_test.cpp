// The grant table built from config/ and the permission decision, without a window.
#include "platform/acl.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace corvane::platform {
namespace {

const char* const kOwnCommands[] = {"app_url",
                                    "bridge_info",
                                    "day_envelope",
                                    "desktop_status",
                                    "draft_feedback",
                                    "generate_drafts",
                                    "get_drafts",
                                    "mark_drafts_pushed",
                                    "mark_tracking_prompted",
                                    "open_external",
                                    "open_screen_settings",
                                    "pending_activity",
                                    "purge_removed_drafts",
                                    "set_bridge_key",
                                    "set_paused",
                                    "set_tracking",
                                    "shell_version",
                                    "take_pending_deep_link"};

const char* const kOrigins[] = {"http://localhost:3030", "https://qa.corvane.dev",
                                "https://app.corvane.dev", "https://eu.corvane.dev",
                                "https://us.corvane.dev"};

TEST(GrantTableTest, EveryKeyHasTheSameSixEntriesForWindowMain) {
  std::set<std::string> keys;
  for (const GrantKeyDef& k : grant_keys()) {
    keys.insert(std::string(k.key));
    auto entries = grants_for(k.key);
    ASSERT_EQ(entries.size(), 6u) << k.key;
    EXPECT_EQ(entries[0].context, GrantContext::kLocal) << k.key;
    for (size_t i = 1; i < 6; ++i) {
      EXPECT_EQ(entries[i].context, GrantContext::kRemote) << k.key;
      EXPECT_EQ(entries[i].remote_pattern, kOrigins[i - 1]) << k.key;
    }
    for (const GrantEntryDef& e : entries) EXPECT_EQ(e.window, "main") << k.key;
  }
  EXPECT_EQ(keys.size(), 110u);
  for (const char* c : kOwnCommands) EXPECT_TRUE(keys.count(c)) << c;
  size_t core = 0;
  for (const std::string& k : keys) core += k.rfind("shell.", 0) == 0;
  EXPECT_EQ(core, 92u);
}

TEST(GrantTableTest, GrantsOnlyTheCoreDefaultsAndNoPluginCommand) {
  struct Case {
    const char* key;
    bool granted;
  };
  const Case cases[] = {
      {"shell.window.is_maximized", true},
      {"shell.window.toggle_maximize", true},
      {"shell.window.title", true},
      {"shell.event.listen", true},
      {"shell.app.version", true},
      {"shell.webview.internal_toggle_devtools", true},
      {"shell.menu.set_as_help_menu", true},
      {"shell.resources.close", true},
      {"shell.window.set_title", false},
      {"shell.window.hide", false},
      {"shell.window.close", false},
      {"shell.window.set_size", false},
      {"shell.app.show", false},
      {"shell.app.default_window_icon", false},
      {"shell.webview.set_webview_size", false},
      {"plugin.deep-link.get_current", false},
      {"plugin.deep-link.register", false},
      {"plugin.log.log", false},
      {"APP_URL", false},
      {"app_url ", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(!grants_for(c.key).empty(), c.granted) << c.key;
}

TEST(PermissionTest, JudgesTheOriginBySchemeHostAndPort) {
  struct Case {
    const char* command;
    const char* window;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      // Built-in pages, any path.
      {"app_url", "main", "corvane-ui://app/index.html", true},
      {"get_drafts", "main", "corvane-ui://app/some/route?x=1#y", true},
      // The five origins, any path, query and fragment; the default port written or not.
      {"get_drafts", "main", "http://localhost:3030/", true},
      {"get_drafts", "main", "http://localhost:3030/day/2025-03-04?x=1#top", true},
      {"get_drafts", "main", "HTTP://LocalHost:3030/", true},
      {"set_paused", "main", "https://qa.corvane.dev/a", true},
      {"set_paused", "main", "https://app.corvane.dev", true},
      {"set_paused", "main", "https://app.corvane.dev:443/x", true},
      {"set_paused", "main", "https://eu.corvane.dev/", true},
      {"set_paused", "main", "https://us.corvane.dev/", true},
      // A bare "%" that a page keeps in its address as it is.
      {"get_drafts", "main", "https://app.corvane.dev/search?q=100%", true},
      {"get_drafts", "main", "http://localhost:3030/a%zz#50%", true},
      {"shell.window.is_maximized", "main", "https://app.corvane.dev/", true},
      // Another host, port or scheme.
      {"get_drafts", "main", "http://127.0.0.1:3030/", false},
      {"get_drafts", "main", "http://[::1]:3030/", false},
      {"get_drafts", "main", "http://localhost:3031/", false},
      {"get_drafts", "main", "http://localhost/", false},
      {"get_drafts", "main", "https://localhost:3030/", false},
      {"get_drafts", "main", "http://app.corvane.dev/", false},
      {"get_drafts", "main", "https://app.corvane.dev:8443/", false},
      {"get_drafts", "main", "https://corvane.dev/", false},
      {"get_drafts", "main", "http://local%zzost:3030/", false},
      // What a text prefix would let through.
      {"get_drafts", "main", "https://app.corvane.dev.example.com/", false},
      {"get_drafts", "main", "http://localhost:30301/", false},
      {"get_drafts", "main", "http://localhost:3030@example.com/", false},
      {"get_drafts", "main", "https://example.com/https://app.corvane.dev/", false},
      {"get_drafts", "main", "https://example.com/?u=http://localhost:3030", false},
      // Pages that are neither built-in nor remote.
      {"app_url", "main", "", false},
      {"app_url", "main", "about:blank", false},
      {"app_url", "main", "data:text/html,hi", false},
      {"app_url", "main", "file:///index.html", false},
      {"app_url", "main", "corvane://auth?code=1", false},
      {"app_url", "main", "not a url", false},
      // Another window, and keys the table does not hold.
      {"app_url", "other", "corvane-ui://app/index.html", false},
      {"app_url", "Main", "http://localhost:3030/", false},
      {"plugin.log.log", "main", "corvane-ui://app/index.html", false},
      {"plugin.deep-link.get_current", "main", "https://app.corvane.dev/", false},
      {"nope", "main", "http://localhost:3030/", false},
      {"shell.window.set_title", "main", "http://localhost:3030/", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(command_allowed(c.command, c.window, c.url), c.allowed)
        << c.command << " in " << c.window << " at " << c.url;
  }
}

TEST(PermissionTest, OriginOfFillsDefaultPorts) {
  EXPECT_EQ(origin_of("https://App.Corvane.dev/x"), (Origin{"https", "app.corvane.dev", 443}));
  EXPECT_EQ(origin_of("http://localhost"), origin_of("http://localhost:80/"));
  EXPECT_EQ(origin_of("http://localhost:3030")->port, 3030);
  EXPECT_FALSE(origin_of("mailto:a@b.c"));
  EXPECT_FALSE(origin_of("://nothing"));
}

TEST(PermissionTest, SameOrigin) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"corvane-ui://app/index.html", "corvane-ui://app/other", true},
      {"http://localhost:3030/a", "http://localhost:3030/b?c#d", true},
      {"https://app.corvane.dev/", "https://app.corvane.dev:443/x", true},
      {"https://app.corvane.dev/?q=100%", "https://app.corvane.dev/#50%", true},
      {"http://localhost:3030/", "http://127.0.0.1:3030/", false},
      {"http://localhost:3030/", "http://localhost:3031/", false},
      {"https://example.com/", "corvane-ui://app/index.html", false},
      {"corvane-ui://app/index.html", "", false},
      {"about:blank", "about:blank", false},
  };
  for (const Case& c : cases) EXPECT_EQ(same_origin(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(PermissionTest, APageMessageNeedsTheKeyTheCommittedOriginAndAGrant) {
  const std::string key(64, 'a');
  const std::string app = "http://localhost:3030/app";
  struct Case {
    const char* what;
    std::optional<std::string> key;
    std::optional<std::string> page;
    std::string committed;
    bool allowed;
  };
  const Case cases[] = {
      {"keyed, from the committed page", key, app, app, true},
      {"another path of the committed origin", key, "http://localhost:3030/other?x", app, true},
      {"the loader page", key, "corvane-ui://app/index.html", "corvane-ui://app/index.html", true},
      {"no key", std::nullopt, app, app, false},
      {"a wrong key", std::string(64, 'b'), app, app, false},
      {"a key one character short", key.substr(1), app, app, false},
      {"no document address", key, std::nullopt, app, false},
      // A document of a refused origin, still sending while the window commits an allowed
      // page, is not judged by the allowed page.
      {"a replaced document of another origin", key, "http://127.0.0.1:3030/app", app, false},
      {"a replaced loader page", key, "corvane-ui://app/index.html", app, false},
      {"a committed page that is refused", key, "http://127.0.0.1:3030/", "http://127.0.0.1:3030/",
       false},
  };
  for (const Case& c : cases) {
    PageMessage m{c.key, c.page, "desktop_status"};
    EXPECT_EQ(page_message_allowed(m, key, "main", c.committed), c.allowed) << c.what;
  }
  PageMessage other_window{key, app, "desktop_status"};
  EXPECT_FALSE(page_message_allowed(other_window, key, "second", app));
  PageMessage unknown{key, app, "desktop_status "};
  EXPECT_FALSE(page_message_allowed(unknown, key, "main", app));
}

TEST(PermissionTest, OnlyAPageThatMayListenIsHandedEvents) {
  const std::vector<std::string> one{"d1"};
  struct Case {
    const char* window;
    const char* committed;
    bool handed;
  };
  const Case cases[] = {
      {"main", "http://localhost:3030/app", true},
      {"main", "corvane-ui://app/index.html", true},
      {"main", "http://127.0.0.1:3030/app", false},
      {"main", "https://example.com/", false},
      {"main", "", false},
      {"other", "http://localhost:3030/app", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(page_event_script(c.window, c.committed, one, "desktop-auth", "\"corvane://x\"")
                  .has_value(),
              c.handed)
        << c.window << " " << c.committed;
  }
  // Without a listening document there is nobody to hand it to.
  EXPECT_FALSE(page_event_script("main", "http://localhost:3030/app", {}, "ping", "1"));
  // The payload goes as JSON text, for the page to parse; the documents it is meant for are
  // named, whatever address the page shows now.
  EXPECT_EQ(
      page_event_script("main", "http://localhost:3030/a?b", std::vector<std::string>{"d1", "d\"2"},
                        "ping", R"({"z":1,"a":"\u2028"})"),
      R"(window.__CORVANE__&&window.__CORVANE__.__dispatch(["d1","d\"2"],)"
      R"("ping","{\"z\":1,\"a\":\"\\u2028\"}"))");
  EXPECT_EQ(page_event_script("main", "http://localhost:3030/", one, "ping", ""),
            R"(window.__CORVANE__&&window.__CORVANE__.__dispatch(["d1"],"ping","null"))");
}

TEST(PermissionTest, RefusalText) {
  EXPECT_EQ(acl_refusal("get_drafts"), "Command get_drafts not allowed by ACL");
}

}  // namespace
}  // namespace corvane::platform
