#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>

#include "common/crypto.h"
#include "fixture.h"

namespace corvane::testing {
namespace {

// 2026-01-05 12:00:00 UTC.
constexpr Timestamp kNoon = 1767614400000;
constexpr const char* kDay = "2026-01-05";

class StatusTest : public CommandTest {
 protected:
  StatusTest() { freeze_clock(kNoon); }

  json::Value status() {
    auto v = json::parse(ok("desktop_status"));
    EXPECT_TRUE(v.ok());
    return v.ok() ? v.value() : json::Value();
  }
};

TEST_F(StatusTest, BeforeTheFirstSampleTheRecordIsComplete) {
  EXPECT_EQ(ok("desktop_status"),
            R"({"tracking":false,"trackingEnabled":false,"trackingPrompted":false,)"
            R"("firstRunTs":0,"screenAccess":"granted","paused":false,"titlesVisible":false,)"
            R"("todaySpanCount":0,"lastSampleTs":0,"webConnected":false})");
}

TEST_F(StatusTest, FreshnessBoundaries) {
  struct Case {
    Timestamp last_sample;
    Timestamp last_web;
    bool tracking;
    bool web;
  };
  const Case cases[] = {
      {kNoon - 29999, kNoon - 599999, true, true},
      {kNoon - 30000, kNoon - 600000, false, false},
      {kNoon + 5000, kNoon + 5000, true, true},  // clock set back
      {kNoon, 0, true, false},
      {1, 1, false, false},
  };
  for (const Case& c : cases) {
    watcher_->last_sample_ts.store(c.last_sample);
    bridge_->last_web_span_ts.store(c.last_web);
    json::Value s = status();
    EXPECT_EQ(s.find("tracking")->as_bool(), c.tracking) << c.last_sample;
    EXPECT_EQ(s.find("webConnected")->as_bool(), c.web) << c.last_web;
    EXPECT_EQ(s.find("lastSampleTs")->as_int(), c.last_sample);
  }
}

TEST_F(StatusTest, WatcherFlagsAreReportedAsTheyAre) {
  watcher_->tracking_enabled.store(false);
  watcher_->paused.store(true);
  watcher_->titles_visible.store(true);
  watcher_->last_sample_ts.store(kNoon - 1000);
  json::Value s = status();
  // Sampling goes on while tracking is off: the two flags are independent.
  EXPECT_TRUE(s.find("tracking")->as_bool());
  EXPECT_FALSE(s.find("trackingEnabled")->as_bool());
  EXPECT_TRUE(s.find("paused")->as_bool());
  EXPECT_TRUE(s.find("titlesVisible")->as_bool());
}

TEST_F(StatusTest, TrackingPromptedMeansThePresenceOfTheSetting) {
  EXPECT_FALSE(status().find("trackingPrompted")->as_bool());
  for (const char* v : {"0", "", "1"}) {
    store_->set_setting("trackingPrompted", v);
    EXPECT_TRUE(status().find("trackingPrompted")->as_bool()) << "[" << v << "]";
  }
}

TEST_F(StatusTest, FirstRunTsIsAStrictDecimal) {
  struct Case {
    const char* text;
    int64_t value;
  };
  const Case cases[] = {
      {"1767614400000", 1767614400000},
      {"+5", 5},
      {"-5", -5},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", 0},
      {"-9223372036854775809", 0},
      {"12a", 0},
      {"", 0},
      {"+", 0},
      {"-", 0},
      {"+-5", 0},
      {"++5", 0},
      {" 5", 0},
      {"5 ", 0},
      {"0x10", 0},
      {"1.0", 0},
  };
  for (const Case& c : cases) {
    store_->set_setting("firstRunTs", c.text);
    EXPECT_EQ(status().find("firstRunTs")->as_int(), c.value) << "[" << c.text << "]";
  }
}

TEST_F(StatusTest, TodaySpanCountUsesTheDayOfNow) {
  store_->insert_span(kDay, "code", "a", "code::a", kNoon - 120000, kNoon - 60000);
  store_->insert_span(kDay, "code", "b", "code::b", kNoon - 60000, kNoon);
  store_->insert_span("2026-01-04", "code", "c", "code::c", kNoon - 86400000, kNoon - 86300000);
  EXPECT_EQ(status().find("todaySpanCount")->as_int(), 2);
  freeze_clock(kNoon + 86400000);
  EXPECT_EQ(status().find("todaySpanCount")->as_int(), 0);
}

class EnvelopeTest : public CommandTest {
 protected:
  std::string envelope(const std::string& day = kDay) {
    return ok("day_envelope", R"({"day":")" + day + R"("})");
  }
  void presence(Timestamp start, Timestamp end, const std::string& day = kDay) {
    store_->insert_presence(day, start, end);
  }
  void live(Timestamp start, Timestamp end) {
    watcher_->presence_start.store(start);
    watcher_->presence_end.store(end);
  }
};

TEST_F(EnvelopeTest, NoPresenceGivesNull) {
  EXPECT_EQ(envelope(), "null");
  EXPECT_EQ(envelope("not a day"), "null");
}

TEST_F(EnvelopeTest, LiveIntervalIsAddedOnlyWhenItIsOfTheDayAndNotEmpty) {
  live(kNoon, kNoon + 150000);
  EXPECT_EQ(envelope(), R"({"firstTs":1767614400000,"lastTs":1767614550000,"activeMin":2,)"
                        R"("breaks":[]})");
  EXPECT_EQ(envelope("2026-01-06"), "null");
  live(kNoon, kNoon);
  EXPECT_EQ(envelope(), "null");

  // Sorted in by its start.
  presence(kNoon + 3600000, kNoon + 3660000);
  live(kNoon, kNoon + 60000);
  EXPECT_EQ(envelope(), R"({"firstTs":1767614400000,"lastTs":1767618060000,"activeMin":2,)"
                        R"("breaks":[{"startTs":1767614460000,"endTs":1767618000000}]})");
}

TEST_F(EnvelopeTest, BreaksActiveTimeAndOverlaps) {
  struct Case {
    std::vector<std::pair<Timestamp, Timestamp>> rows;
    std::string json;
  };
  const Timestamp t = kNoon;
  const Case cases[] = {
      // A gap of exactly 30 minutes is a break.
      {{{t, t + 60000}, {t + 1860000, t + 1920000}},
       R"({"firstTs":1767614400000,"lastTs":1767616320000,"activeMin":2,)"
       R"("breaks":[{"startTs":1767614460000,"endTs":1767616260000}]})"},
      // 1 ms shorter, and the gap counts as active time.
      {{{t, t + 60000}, {t + 1859999, t + 1920000}},
       R"({"firstTs":1767614400000,"lastTs":1767616320000,"activeMin":32,"breaks":[]})"},
      // Overlapping time counts twice; the last end is the largest end.
      {{{t, t + 600000}, {t + 300000, t + 400000}},
       R"({"firstTs":1767614400000,"lastTs":1767615000000,"activeMin":11,"breaks":[]})"},
      // Whole minutes, truncated.
      {{{t, t + 119999}},
       R"({"firstTs":1767614400000,"lastTs":1767614519999,"activeMin":1,)"
       R"("breaks":[]})"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    auto store = open_store(dir.path());
    for (auto [s, e] : c.rows) store->insert_presence(kDay, s, e);
    StateRegistry states;
    states.manage(store);
    states.manage(watcher_);
    ThreadTasks tasks;
    CommandEnv env{states, app_, tasks};
    InvokeArgs args;
    args.value = json::parse(R"({"day":"2026-01-05"})").value();
    std::string got;
    Responder r([&](bool ok, std::string json) { got = json; });
    ASSERT_TRUE(dispatch_command("day_envelope", args, r, env));
    EXPECT_EQ(got, c.json);
  }
}

TEST_F(CommandTest, SetTrackingStoresTheSwitchAndClearsPauseOnlyWhenEnabling) {
  watcher_->paused.store(true);
  EXPECT_EQ(ok("set_tracking", R"({"enabled":false})"), "null");
  EXPECT_TRUE(watcher_->paused.load());
  EXPECT_FALSE(watcher_->tracking_enabled.load());
  EXPECT_EQ(store_->get_setting("trackingEnabled"), "0");
  EXPECT_EQ(store_->get_setting("trackingPrompted"), "1");

  ok("set_tracking", R"({"enabled":true})");
  EXPECT_FALSE(watcher_->paused.load());
  EXPECT_TRUE(watcher_->tracking_enabled.load());
  EXPECT_EQ(store_->get_setting("trackingEnabled"), "1");
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"refresh", "refresh"}));
}

TEST_F(CommandTest, SetBridgeKeyStoresTheDigest) {
  ok("set_bridge_key", R"({"key":"abc"})");
  EXPECT_EQ(store_->get_setting("bridgeKey"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  ok("set_bridge_key", R"({"key":""})");
  EXPECT_EQ(store_->get_setting("bridgeKey"), bridge_key_digest(""));
}

TEST_F(CommandTest, PendingDeepLinkIsTakenOnce) {
  EXPECT_EQ(ok("take_pending_deep_link"), "null");
  pending_->replace("corvane://open?x=1");
  pending_->replace("corvane://open?x=2");
  EXPECT_EQ(ok("take_pending_deep_link"), R"("corvane://open?x=2")");
  EXPECT_EQ(ok("take_pending_deep_link"), "null");
}

std::string url_args(const std::string& url) { return "{\"url\":" + json::quote(url) + "}"; }

// Puts a recording "xdg-open" first on PATH for the test's duration.
class OpenExternalTest : public CommandTest {
 protected:
  OpenExternalTest() {
    log_ = bin_.path() / "calls";
    auto script = bin_.path() / "xdg-open";
    // Records its pid, whether it inherited descriptor 97, its argument count and first
    // argument.
    std::ofstream(script)
        << "#!/bin/sh\nif [ -e /proc/$$/fd/97 ]; then l=leaked; else l=clean; fi\n"
        << "printf '%s %s %s %s\\n' \"$$\" \"$l\" \"$#\" \"$1\" >> '" << log_.string() << "'\n";
    chmod(script.c_str(), 0755);
    const char* path = getenv("PATH");
    old_path_ = path ? path : "";
    setenv("PATH", (bin_.path().string() + ":" + old_path_).c_str(), 1);
  }
  ~OpenExternalTest() override { setenv("PATH", old_path_.c_str(), 1); }

  struct Opened {
    pid_t pid;
    std::string line;  // "clean|leaked <argument count> <first argument>"
  };
  std::vector<Opened> opened() {
    std::vector<Opened> out;
    std::istringstream in(read_file(log_));
    std::string line;
    while (std::getline(in, line)) {
      size_t sp = line.find(' ');
      out.push_back({static_cast<pid_t>(std::stol(line.substr(0, sp))), line.substr(sp + 1)});
    }
    return out;
  }

  TempDir bin_;
  std::filesystem::path log_;
  std::string old_path_;
};

TEST_F(OpenExternalTest, OpensOnlyHttpsAndLocalhostWithoutAShell) {
  const std::vector<std::string> accepted = {
      "https://app.corvane.dev/x",     "https://",
      "http://localhost:3000/x",       "http://localhost/path",
      "http://localhostevil.example/", "https://a.example/?q=1;touch x&y=$(id) 'b'",
  };
  const std::vector<std::string> ignored = {
      "HTTPS://app.corvane.dev/",
      "http://127.0.0.1:3000/",
      "mailto:a@example.com",
      "file:///etc/passwd",
      "http://example.com/",
      " https://a.example/",
      "",
  };
  // A descriptor without close-on-exec, as the HTTP server's listening socket is.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_EQ(dup2(fd, 97), 97);
  ::close(fd);
  for (const auto& url : ignored) EXPECT_EQ(ok("open_external", url_args(url)), "null");
  for (const auto& url : accepted) {
    EXPECT_EQ(ok("open_external", url_args(url)), "null");
  }
  ASSERT_TRUE(eventually([&] { return opened().size() >= accepted.size(); }));
  std::multiset<std::string> got;
  for (const Opened& o : opened()) got.insert(o.line);
  std::multiset<std::string> want;
  for (const auto& url : accepted) want.insert("clean 1 " + url);
  EXPECT_EQ(got, want);
  ::close(97);
  // Each opener has ended and been reaped: no zombie stays behind.
  for (const Opened& o : opened()) {
    EXPECT_TRUE(eventually([&] {
      return !std::filesystem::exists("/proc/" + std::to_string(o.pid));
    })) << "process "
        << o.pid << " left behind";
  }
}

TEST_F(CommandTest, OpenExternalIgnoresAMissingOpener) {
  const char* path = getenv("PATH");
  std::string old = path ? path : "";
  setenv("PATH", dir_.path().c_str(), 1);
  EXPECT_EQ(ok("open_external", R"({"url":"https://a.example/"})"), "null");
  setenv("PATH", old.c_str(), 1);
}

}  // namespace
}  // namespace corvane::testing
