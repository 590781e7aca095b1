// /spans when the store cannot write: a real full file system (a small tmpfs) and a store
// that refuses one span of a batch, through the route and over loopback HTTP. Also the
// whole-text rule of the JSON reader for request bodies.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "common/crypto.h"
#include "fixture.h"
#include "http_client.h"
#include "recording_app.h"
#include "store/store.h"
#include "support.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

using corvane::testing::batch_json;
using corvane::testing::expect_headers;
using corvane::testing::recent;
using corvane::testing::RecordingApp;
using corvane::testing::span_json;
using corvane::testing::TempDir;
using corvane::testing::TmpfsMount;

constexpr const char* kKey = "k3y";

// A span of two minutes from `start`.
std::string two_minutes(const std::string& host, Timestamp start) {
  return span_json(host, start, start + 120000);
}

// Runs SQL on the database file through a connection of its own, as another program would.
void exec_sql(const std::filesystem::path& dir, const std::string& sql) {
  ASSERT_EQ(testing::run_sql(dir / "activity.db", sql), std::nullopt);
}

class SpansFailureTest : public ::testing::Test {
 protected:
  void open_in(const std::filesystem::path& dir) {
    store_ = open_store(dir);
    store_->set_setting("bridgeKey", bridge_key_digest(kKey));
    watcher_->tracking_enabled = true;
  }

  BridgeReply post(const std::string& target, const std::string& body) {
    BridgeRequest request;
    request.method = "POST";
    request.target = target;
    request.headers = {{"authorization", std::string("Bearer ") + kKey}};
    request.read_body = [body](size_t limit) {
      return BodyRead{std::string_view(body).substr(0, limit), false};
    };
    return handle_bridge_request(request, *store_, *watcher_, *state_, *app_);
  }

  std::vector<std::string> stored_hosts(Timestamp ts) {
    std::vector<std::string> hosts;
    for (const Span& s : store_->spans_for_day(day_key(ts))) hosts.push_back(s.signal_key);
    return hosts;
  }

  std::shared_ptr<Store> store_;
  std::shared_ptr<Watcher> watcher_ = std::make_shared<Watcher>();
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<BridgeState> state_ = std::make_shared<BridgeState>(0);
};

TEST_F(SpansFailureTest, FullDiskAnswersStoreUnavailableAndLeavesTheStamp) {
  TmpfsMount disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  open_in(disk.path());
  const Timestamp start = recent(30);
  ASSERT_EQ(post("/spans", batch_json({two_minutes("a.com", start)})).body, R"({"accepted":1})");
  state_->last_web_span_ts = 42;

  disk.fill();
  BridgeReply full =
      post("/spans", batch_json({two_minutes("b.com", start), two_minutes("c.com", start)}));
  EXPECT_EQ(full.status, 503);
  EXPECT_EQ(full.body, R"({"error":"StoreUnavailable"})");
  EXPECT_EQ(state_->last_web_span_ts.load(), 42);
  // A span that is stored already still counts: its insert fails only on the unique index,
  // which needs no room.
  EXPECT_EQ(post("/spans", batch_json({two_minutes("a.com", start)})).body, R"({"accepted":1})");

  disk.free_space();
  EXPECT_EQ(post("/spans", batch_json({two_minutes("b.com", start)})).body, R"({"accepted":1})");
  EXPECT_EQ(stored_hosts(start), (std::vector<std::string>{"web::a.com", "web::b.com"}));
}

TEST_F(SpansFailureTest, ARefusedSpanEndsTheBatchAndKeepsTheSpansBeforeIt) {
  TempDir dir;
  open_in(dir.path());
  exec_sql(dir.path(),
           "CREATE TRIGGER refuse BEFORE INSERT ON spans WHEN NEW.signal_key = 'web::b.com' "
           "BEGIN SELECT RAISE(ABORT, 'disk I/O error'); END");
  const Timestamp start = recent(30);
  const std::string batch =
      batch_json({two_minutes("a.com", start), two_minutes("b.com", start + 1),
                  two_minutes("c.com", start + 2)});
  BridgeReply refused = post("/spans", batch);
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.body, R"({"error":"StoreUnavailable"})");
  EXPECT_EQ(state_->last_web_span_ts.load(), 0);
  EXPECT_EQ(stored_hosts(start), std::vector<std::string>{"web::a.com"});

  // The client sends the batch again once the store takes it: a.com counts without being
  // stored twice.
  exec_sql(dir.path(), "DROP TRIGGER refuse");
  EXPECT_EQ(post("/spans", batch).body, R"({"accepted":3})");
  EXPECT_GT(state_->last_web_span_ts.load(), 0);
  EXPECT_EQ(stored_hosts(start),
            (std::vector<std::string>{"web::a.com", "web::b.com", "web::c.com"}));
}

TEST_F(SpansFailureTest, ANulByteAnywhereMakesTheBodyBadJson) {
  TempDir dir;
  open_in(dir.path());
  const Timestamp start = recent(30);
  const std::string batch = batch_json({two_minutes("a.com", start)});
  BridgeReply spans = post("/spans", batch + std::string(1, '\0') + "junk");
  EXPECT_EQ(spans.status, 400);
  EXPECT_EQ(spans.body, R"({"error":"BadJson"})");
  EXPECT_TRUE(stored_hosts(start).empty());

  // The same path navigates without the NUL byte, and is no path with it.
  auto navigations = [&](const std::string& body) {
    app_->clear();
    app_->set_url("corvane://localhost/");
    EXPECT_EQ(post("/open", body).body, R"({"opened":true})");
    int n = 0;
    for (const std::string& call : app_->calls()) n += call.rfind("eval:", 0) == 0;
    return n;
  };
  EXPECT_EQ(navigations(R"({"path":"/x"})"), 1);
  EXPECT_EQ(navigations(std::string(R"({"path":"/x"})") + '\0'), 0);
}

// ---- Over loopback HTTP ----

TEST_F(SpansFailureTest, FullDiskOverLoopbackHttp) {
  TmpfsMount disk(1 << 20);
  if (!disk.ok()) GTEST_SKIP() << disk.error();
  open_in(disk.path());
  BridgeServer server(app_, store_, watcher_, state_);
  auto bound = server.bind(0);
  ASSERT_TRUE(bound.ok()) << bound.error();
  std::thread serving([&] { server.run(); });

  disk.fill();
  const std::string body = batch_json({two_minutes("a.com", recent(30))});
  std::optional<testing::HttpReply> reply = testing::http_exchange(
      *bound, testing::http_request("POST", "/spans",
                                    {{"Authorization", std::string("Bearer ") + kKey},
                                     {"Content-Type", "application/json"}},
                                    body));
  server.stop();
  serving.join();

  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 503);
  EXPECT_EQ(reply->body, R"({"error":"StoreUnavailable"})");
  expect_headers(reply->headers);
  EXPECT_EQ(state_->last_web_span_ts.load(), 0);
}

}  // namespace
}  // namespace corvane
