// The bridge over real loopback HTTP: a BridgeServer on a port the system chooses, a real
// store on a temporary file, and the recording AppHandle.
#include <arpa/inet.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "bridge/bridge.h"
#include "common/crypto.h"
#include "common/log.h"
#include "fixture.h"
#include "http_client.h"
#include "recording_app.h"
#include "store/store.h"
#include "support.h"
#include "watcher/watcher.h"

namespace corvane {
namespace {

using corvane::testing::batch_json;
using corvane::testing::BodySenders;
using corvane::testing::expect_headers;
using corvane::testing::http_exchange;
using corvane::testing::http_request;
using corvane::testing::HttpConnection;
using corvane::testing::HttpHeaders;
using corvane::testing::HttpReply;
using corvane::testing::recent;
using corvane::testing::RecordingApp;
using corvane::testing::span_json;
using corvane::testing::TempDir;

// One exchange on its own connection; a reply of status 0 when none came.
HttpReply raw_exchange(uint16_t port, const std::string& request, bool head_request = false) {
  return http_exchange(port, request, head_request).value_or(HttpReply{});
}

// One chunk of a chunked body.
std::string chunk(const std::string& data) {
  std::ostringstream out;
  out << std::hex << data.size() << "\r\n" << data << "\r\n";
  return out.str();
}

class BridgeServerTest : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(BridgeLimits limits) {
    watcher_->tracking_enabled = true;
    server_ = std::make_unique<BridgeServer>(app_, store_, watcher_, state_, limits);
    auto bound = server_->bind(0);
    ASSERT_TRUE(bound.ok()) << bound.error();
    port_ = bound.value();
    thread_ = std::thread([this] { server_->run(); });
  }
  void TearDown() override {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::optional<HttpReply> post(const std::string& target, HttpHeaders headers,
                                const std::string& body) {
    headers.emplace_back("Content-Type", "application/json");
    return http_exchange(port_, http_request("POST", target, headers, body));
  }

  void set_key(const std::string& key) { store_->set_setting("bridgeKey", bridge_key_digest(key)); }

  std::optional<HttpReply> post_spans(const std::string& body, const std::string& key = "k3y") {
    return post("/spans", {{"Authorization", "Bearer " + key}}, body);
  }

  std::optional<HttpReply> post_open(const std::string& body) { return post("/open", {}, body); }

  std::vector<std::string> open_path(const std::optional<std::string>& path) {
    app_->clear();
    json::Out body = json::Out::object();
    if (path) body["path"] = *path;
    auto res = post_open(json::write(body));
    EXPECT_TRUE(res);
    if (res) {
      EXPECT_EQ(res->body, R"({"opened":true})");
    }
    return app_->calls();
  }

  TempDir dir_;
  std::shared_ptr<Store> store_ = open_store(dir_.path());
  std::shared_ptr<Watcher> watcher_ = std::make_shared<Watcher>();
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  std::shared_ptr<BridgeState> state_ = std::make_shared<BridgeState>(0);
  std::unique_ptr<BridgeServer> server_;
  std::thread thread_;
  uint16_t port_ = 0;
};

TEST_F(BridgeServerTest, AnswersEveryRouteWithTheFiveHeaders) {
  set_key("k3y");
  const std::string good = batch_json({span_json("a.com", recent(30), recent(20))});
  auto post = [](const std::string& target, const std::string& body,
                 const std::string& extra = "") {
    return "POST " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra +
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  auto get = [](const std::string& method, const std::string& target,
                const std::string& extra = "") {
    return method + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n" + extra + "\r\n";
  };
  const std::string not_found = R"({"error":"NotFound"})";
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {get("OPTIONS", "/spans"), 204, ""},
      {get("OPTIONS", "/health"), 204, ""},
      {get("OPTIONS", "/anything/else?x=1"), 204, ""},
      {get("OPTIONS", "*"), 204, ""},
      {get("GET", "/health"), 200, R"({"app":"corvane-desktop"})"},
      // Range and compression of the client do not change the answer.
      {get("GET", "/health", "Range: bytes=0-3\r\nAccept-Encoding: gzip, br\r\n"), 200,
       R"({"app":"corvane-desktop"})"},
      {get("GET", "/health?x"), 404, not_found},
      {get("GET", "/health?"), 404, not_found},
      {get("GET", "/health/"), 404, not_found},
      {get("GET", "/HEALTH"), 404, not_found},
      {get("GET", "/h%65alth"), 404, not_found},
      {get("GET", "http://127.0.0.1/health"), 404, not_found},
      {get("GET", "/open"), 404, not_found},
      {get("DELETE", "/spans"), 404, not_found},
      {get("PROPFIND", "/health"), 404, not_found},
      {post("/health", ""), 404, not_found},
      {post("/open?x=1", "{}"), 404, not_found},
      {post("/spans/", good, "Authorization: Bearer k3y\r\n"), 404, not_found},
      {"PUT /open HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 2\r\n\r\n{}", 404,
       not_found},
      {post("/open", ""), 200, R"({"opened":true})"},
      // No Content-Length and no chunked framing: an empty body (so not JSON), not a read
      // that waits for the connection to close and fails.
      {"POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n\r\n", 400,
       R"({"error":"BadJson"})"},
      {post("/spans", good, "Authorization: Bearer k3y\r\n"), 200, R"({"accepted":1})"},
      {post("/spans", good, "Authorization: Bearer nope\r\n"), 401, R"({"error":"BadToken"})"},
      {post("/spans", "{", "Authorization: Bearer k3y\r\n"), 400, R"({"error":"BadJson"})"},
      {"POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n"
       "Transfer-Encoding: chunked\r\n\r\nzz\r\n",
       400, R"({"error":"BadBody"})"},
      // A whole batch that arrived before the framing broke is not taken.
      {"POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n"
       "Transfer-Encoding: chunked\r\n\r\n" +
           chunk(good) + "zz\r\n",
       400, R"({"error":"BadBody"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    HttpReply reply = raw_exchange(port_, c.request);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.body);
    expect_headers(reply.headers);
  }

  HttpReply head = raw_exchange(port_, get("HEAD", "/health"), true);
  EXPECT_EQ(head.status, 404);
  expect_headers(head.headers);

  watcher_->paused = true;
  HttpReply paused = raw_exchange(port_, post("/spans", good, "Authorization: Bearer k3y\r\n"));
  EXPECT_EQ(paused.status, 200);
  EXPECT_EQ(paused.body, R"({"accepted":0,"paused":true})");
  expect_headers(paused.headers);
}

TEST_F(BridgeServerTest, OpenBringsTheWindowUpWithoutAPath) {
  auto res = post_open("");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"opened":true})");
  EXPECT_EQ(app_->calls(), (std::vector<std::string>{"show", "unminimize", "focus"}));

  // Bodies that are not an OpenRequest count as no path.
  for (const char* body : {"{", R"({"path":1})", R"({"path":"/a","path":"/b"})", R"({"path":null})",
                           R"(["/a","/b"])", "\"/a\""}) {
    app_->clear();
    auto r = post_open(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->body, R"({"opened":true})") << body;
    EXPECT_EQ(app_->calls(), (std::vector<std::string>{"show", "unminimize", "focus"})) << body;
  }
}

TEST_F(BridgeServerTest, OpenNavigatesOnlyToAllowedPaths) {
  const std::string allowed = "/AZaz09-_.?=&%+" + std::string(200 - 15, 'a');  // exactly 200 bytes
  ASSERT_EQ(allowed.size(), 200u);
  const std::vector<std::string> shown = {"show", "unminimize", "focus"};
  for (const std::string& path : {std::string("/timesheets?week=3"), std::string("/"), allowed}) {
    app_->set_url("http://localhost:3030/elsewhere");
    auto calls = open_path(path);
    std::vector<std::string> want = shown;
    want.push_back("url");
    want.push_back("eval:window.location.assign('" + path + "')");
    EXPECT_EQ(calls, want) << path;
  }
  for (const std::string& path :
       {std::string("//evil.example"), std::string("/a b"), std::string("/a'b"),
        std::string("/a#b"), std::string("/a\\b"), std::string("/a:b"),
        std::string("/\u00e9t\u00e9"), std::string("timesheets"), std::string(""), allowed + "a"}) {
    EXPECT_EQ(open_path(path), shown) << path;
  }
  // The array form carries the path too.
  app_->clear();
  ASSERT_TRUE(post_open(R"(["/x"])"));
  EXPECT_EQ(app_->calls().back(), "eval:window.location.assign('/x')");
}

TEST_F(BridgeServerTest, OpenLeavesThePageAloneWhenItIsAlreadyThere) {
  struct Case {
    std::optional<std::string> url;
    std::string path;
    bool navigates;
  };
  const Case cases[] = {
      {"http://localhost:3030/", "/", false},
      {"http://localhost:3030", "/", false},
      {"http://localhost:3030/timesheets?week=3#top", "/timesheets?week=3", false},
      {"http://localhost:3030/timesheets", "/timesheets?week=3", true},
      {"http://localhost:3030/timesheets?week=3", "/timesheets", true},
      {"http://localhost:3030/x?", "/x?", false},
      {"http://localhost:3030/x?", "/x", true},
      {"https://app.example.com/a%20b", "/a%20b", false},
      // Escapes are compared as the page reports them, neither decoded nor checked.
      {"http://localhost:3030/a%7Eb?q=%2D", "/a%7Eb?q=%2D", false},
      {"http://localhost:3030/a%2Db", "/a-b", true},
      {"http://localhost:3030/a?q=%zz", "/a?q=%zz", false},
      {"http://localhost:3030?week=3", "/?week=3", false},
      {"not a url", "/", true},
      {std::nullopt, "/", true},
  };
  for (const Case& c : cases) {
    app_->set_url(c.url);
    auto calls = open_path(c.path);
    bool evaluated = !calls.empty() && calls.back().rfind("eval:", 0) == 0;
    EXPECT_EQ(evaluated, c.navigates) << c.url.value_or("(no url)") << " " << c.path;
  }
}

TEST_F(BridgeServerTest, OpenWithoutAWindowStillAnswersOpened) {
  app_->set_window(false);
  EXPECT_EQ(open_path("/timesheets"), (std::vector<std::string>{"show"}));
}

TEST_F(BridgeServerTest, OpenUsesTheFirstBytesOfAnOversizedBody) {
  std::string body = R"({"path":"/kept"})" + std::string(MAX_BRIDGE_BODY_BYTES + 4096, ' ');
  auto res = post_open(body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"opened":true})");
  EXPECT_EQ(app_->calls().back(), "eval:window.location.assign('/kept')");

  // A body that broke off still offers what arrived before.
  app_->clear();
  HttpReply reply = raw_exchange(port_,
                                 "POST /open HTTP/1.1\r\nHost: x\r\nConnection: close\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n" +
                                     chunk(R"({"path":"/partial"})") + "zz\r\n");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"opened":true})");
  ASSERT_FALSE(app_->calls().empty());
  EXPECT_EQ(app_->calls().back(), "eval:window.location.assign('/partial')");
}

TEST_F(BridgeServerTest, SpansNeedTheStoredKeyInTheFirstAuthorizationHeader) {
  const std::string body = batch_json({span_json("a.com", recent(30), recent(20))});
  auto res = post_spans(body);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 401) << "no key stored";
  EXPECT_EQ(res->body, R"({"error":"BadToken"})");

  set_key("k3y");
  struct Case {
    HttpHeaders headers;
    int status;
  };
  const Case cases[] = {
      {{}, 401},
      {{{"Authorization", "Bearer k3y"}}, 200},
      {{{"aUtHoRiZaTiOn", "Bearer k3y"}}, 200},
      {{{"Authorization", "Bearer k3y  "}}, 200},  // the value is trimmed
      {{{"Authorization", "bearer k3y"}}, 401},
      {{{"Authorization", "BEARER k3y"}}, 401},
      {{{"Authorization", "Bearer  k3y"}}, 401},
      {{{"Authorization", "Bearerk3y"}}, 401},
      {{{"Authorization", "Bearer k3yy"}}, 401},
      {{{"Authorization", "Bearer k3"}}, 401},
      {{{"Authorization", "k3y"}}, 401},
      {{{"Authorization", "Bearer wrong"}, {"authorization", "Bearer k3y"}}, 401},
      {{{"Authorization", "Bearer k3y"}, {"authorization", "Bearer wrong"}}, 200},
  };
  for (const Case& c : cases) {
    std::string shown;
    for (const auto& [n, v] : c.headers) shown += n + ": " + v + "; ";
    auto r = post("/spans", c.headers, body);
    ASSERT_TRUE(r) << shown;
    EXPECT_EQ(r->status, c.status) << shown;
  }
}

TEST_F(BridgeServerTest, TheHeaderMatchesTheStoredKeyByteForByte) {
  const std::string body = batch_json({});
  struct Case {
    std::string stored;
    std::string header;
    int status;
  };
  const Case cases[] = {
      // Keys that can never be presented.
      {bridge_key_digest(""), "Bearer ", 401},
      {bridge_key_digest(""), "Bearer", 401},
      {bridge_key_digest("k3y "), "Bearer k3y ", 401},
      {bridge_key_digest("k3y\t"), "Bearer k3y\t", 401},
      {"k3y", "Bearer k3y", 401},  // a stored value without the digest prefix
      {sha256_hex("k3y"), "Bearer k3y", 401},
      // The header's bytes as sent, neither percent- nor form-decoded.
      {bridge_key_digest("a%41b"), "Bearer a%41b", 200},
      {bridge_key_digest("a%41b"), "Bearer aAb", 401},
      {bridge_key_digest("k3y"), "Bearer %6b3y", 401},
      {bridge_key_digest("k3y"), "Bearer k%33y", 401},
      {bridge_key_digest("a+b"), "Bearer a+b", 200},
      {bridge_key_digest("a+b"), "Bearer a b", 401},
      {bridge_key_digest("a b"), "Bearer a b", 200},
      {bridge_key_digest("a%20b"), "Bearer a%20b", 200},
      {bridge_key_digest("\xc3\xa9t\xc3\xa9"), "Bearer \xc3\xa9t\xc3\xa9", 200},
  };
  for (const Case& c : cases) {
    store_->set_setting("bridgeKey", c.stored);
    auto r = post("/spans", {{"Authorization", c.header}}, body);
    ASSERT_TRUE(r) << c.header;
    EXPECT_EQ(r->status, c.status) << c.stored << " / " << c.header;
  }
}

TEST_F(BridgeServerTest, PausedOrOffTrackingAnswersPausedWithoutReadingTheBody) {
  set_key("k3y");
  const std::string good = batch_json({span_json("a.com", recent(30), recent(20))});
  struct Case {
    bool enabled;
    bool paused;
  };
  for (const Case& c : {Case{false, false}, Case{true, true}, Case{false, true}}) {
    watcher_->tracking_enabled = c.enabled;
    watcher_->paused = c.paused;
    for (const std::string& body : {good, std::string("not json")}) {
      auto r = post_spans(body);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, R"({"accepted":0,"paused":true})");
    }
    auto wrong = post_spans(good, "wrong");
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 401);
  }
  EXPECT_EQ(store_->count_spans(day_key(recent(30))), 0);
  EXPECT_EQ(state_->last_web_span_ts.load(), 0);
}

TEST_F(BridgeServerTest, SpansAreStoredCountedAndStamped) {
  set_key("k3y");
  const Timestamp start = recent(30);
  const std::string batch = batch_json(
      {span_json(" Docs.Example.COM ", start, start + 600000, "  Design \t doc "),
       span_json("b.com", start, start + 60000), span_json("c.com", start, start + 59999)});

  Timestamp before = now_ms();
  auto first = post_spans(batch);
  Timestamp after = now_ms();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, R"({"accepted":2})");
  Timestamp stamp = state_->last_web_span_ts.load();
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);

  auto second = post_spans(batch);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->body, R"({"accepted":2})");

  auto rows = store_->spans_for_day(day_key(start));
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].signal_key, "web::docs.example.com");
  EXPECT_EQ(rows[0].title, "Design doc");
  EXPECT_EQ(rows[0].app, "web");

  // Nothing accepted leaves the stamp alone.
  state_->last_web_span_ts = 0;
  for (const std::string& body :
       {batch_json({}), batch_json({span_json("c.com", start, start + 59999)})}) {
    auto r = post_spans(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"accepted":0})");
  }
  EXPECT_EQ(state_->last_web_span_ts.load(), 0);
}

TEST_F(BridgeServerTest, BadBatchesStoreNothing) {
  set_key("k3y");
  const Timestamp start = recent(30);
  const std::string good = span_json("a.com", start, start + 60000);
  const std::string bodies[] = {
      "",
      batch_json({good, R"({"host":"b.com","title":"t","startTs":1.5,"endTs":2})"}),
      batch_json({good, R"({"host":"b.com","title":"t","startTs":"1","endTs":2})"}),
      batch_json({good, R"({"host":"b.com","title":"t","startTs":1})"}),
      R"({"spans":[],"spans":[])" + good + "]}",
  };
  for (const std::string& body : bodies) {
    auto r = post_spans(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->status, 400) << body;
    EXPECT_EQ(r->body, R"({"error":"BadJson"})") << body;
  }
  EXPECT_EQ(store_->count_spans(day_key(start)), 0);
  EXPECT_EQ(state_->last_web_span_ts.load(), 0);
}

TEST_F(BridgeServerTest, BodiesAreCutAtTheLimit) {
  set_key("k3y");
  const Timestamp start = recent(30);
  // A batch of exactly the limit, and the same batch one title byte longer, which the cut
  // leaves without its closing bracket.
  auto sized = [&](size_t total) {
    std::string shell = batch_json({span_json("a.com", start, start + 60000, "")});
    return batch_json(
        {span_json("a.com", start, start + 60000, std::string(total - shell.size(), 't'))});
  };
  const std::string at_limit = sized(MAX_BRIDGE_BODY_BYTES);
  const std::string over = sized(MAX_BRIDGE_BODY_BYTES + 1);
  ASSERT_EQ(at_limit.size(), MAX_BRIDGE_BODY_BYTES);

  // The connection stays usable after an oversized body.
  HttpConnection c(port_);
  auto exchange = [&](const std::string& request) {
    EXPECT_TRUE(c.send(request));
    return c.read_reply();
  };
  const HttpHeaders auth = {{"Authorization", "Bearer k3y"}};
  auto r1 = exchange(http_request("POST", "/spans", auth, over));
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->status, 400);
  EXPECT_EQ(r1->body, R"({"error":"BadJson"})");
  auto r2 = exchange(http_request("POST", "/spans", auth, at_limit));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, R"({"accepted":1})");
  // An unread body (bad token) does not spill into the next request either.
  auto r3 = exchange(http_request("POST", "/spans", {{"Authorization", "Bearer no"}}, over));
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 401);
  auto r4 = exchange(http_request("GET", "/health"));
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->body, R"({"app":"corvane-desktop"})");
}

TEST_F(BridgeServerTest, AStalledClientDoesNotHoldUpOthers) {
  set_key("k3y");
  const Timestamp start = recent(30);
  const std::string body = batch_json({span_json("slow.com", start, start + 60000)});
  HttpConnection slow(port_);
  ASSERT_TRUE(slow.connected());
  const std::string head =
      "POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  ASSERT_TRUE(slow.send(head + body.substr(0, 10)));

  // Served while the first request waits for the rest of its body.
  auto health = http_exchange(port_, http_request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  auto spans = post_spans(batch_json({span_json("fast.com", start, start + 60000)}));
  ASSERT_TRUE(spans);
  EXPECT_EQ(spans->body, R"({"accepted":1})");

  ASSERT_TRUE(slow.send(body.substr(10)));
  auto reply = slow.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, R"({"accepted":1})");
}

std::string gzip(const std::string& data) {
  GZlibCompressor* z = g_zlib_compressor_new(G_ZLIB_COMPRESSOR_FORMAT_GZIP, -1);
  std::string out(data.size() + 1024, '\0');
  gsize read = 0, written = 0;
  g_converter_convert(G_CONVERTER(z), data.data(), data.size(), out.data(), out.size(),
                      G_CONVERTER_INPUT_AT_END, &read, &written, nullptr);
  g_object_unref(z);
  out.resize(written);
  return out;
}

// Enough descriptors for a thousand connections at each end.
void raise_open_file_limit() {
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 2200) GTEST_SKIP() << "open-file limit " << limit.rlim_cur;
}

TEST_F(BridgeServerTest, TargetsAndRequestLinesAreTakenAsSent) {
  set_key("k3y");
  const std::string good = batch_json({span_json("a.com", recent(30), recent(20))});
  const std::string auth = "Authorization: Bearer k3y\r\n";
  auto with_body = [](const std::string& line, const std::string& extra, const std::string& body) {
    return line + "\r\nHost: x\r\n" + extra + "Content-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
  };
  const std::string not_found = R"({"error":"NotFound"})";
  const std::string bad_request = R"({"error":"BadRequest"})";
  struct Case {
    std::string request;
    int status;
    std::string body;
  };
  const Case cases[] = {
      // A fragment is part of the target as sent.
      {with_body("POST /spans#x HTTP/1.1", auth, good), 404, not_found},
      {with_body("POST /open#x HTTP/1.1", "", R"({"path":"/a"})"), 404, not_found},
      {"GET /health#top HTTP/1.1\r\nHost: x\r\n\r\n", 404, not_found},
      // Request lines that do not follow the grammar, and broken header fields.
      {"GET\t/health HTTP/1.1\r\nHost: x\r\n\r\n", 400, bad_request},
      {"GET  /health HTTP/1.1\r\nHost: x\r\n\r\n", 400, bad_request},
      {"GET /health  HTTP/1.1\r\nHost: x\r\n\r\n", 400, bad_request},
      {"GET /health\tHTTP/1.1\r\nHost: x\r\n\r\n", 400, bad_request},
      {"GET /health HTTP/1.1 \r\nHost: x\r\n\r\n", 400, bad_request},
      {with_body("POST /spans\t HTTP/1.1", auth, good), 400, bad_request},
      {"GET /health HTTP/1.1\r\nHost: x\r\nno colon\r\n\r\n", 400, bad_request},
      {with_body("POST /spans HTTP/1.1", auth + "Content-Length: 3\r\n", good), 400, bad_request},
      {with_body("POST /spans HTTP/1.1", auth + "Transfer-Encoding: gzip\r\n", good), 400,
       bad_request},
      // Only a plain "chunked" frames a body: a coding before it is not taken for raw bytes.
      {"POST /spans HTTP/1.1\r\nHost: x\r\n" + auth + "Transfer-Encoding: gzip, chunked\r\n\r\n" +
           chunk(good) + "0\r\n\r\n",
       400, bad_request},
      {"POST /spans HTTP/1.1\r\nHost: x\r\n" + auth +
           "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n" + chunk(good) +
           "0\r\n\r\n",
       400, bad_request},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, c.request.find('\r')));
    HttpConnection conn(port_);
    ASSERT_TRUE(conn.send(c.request));
    auto reply = conn.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_EQ(reply->body, c.body);
    expect_headers(reply->headers);
    if (c.status == 400) {
      EXPECT_EQ(reply->header("Connection"), "close");
      EXPECT_TRUE(conn.closed_within(5000));
    }
  }
  EXPECT_EQ(store_->count_spans(day_key(recent(30))), 0);
  EXPECT_TRUE(app_->calls().empty()) << ::testing::PrintToString(app_->calls());
}

TEST_F(BridgeServerTest, BodiesAreReadAsSent) {
  set_key("k3y");
  const Timestamp start = recent(30);
  const std::string a = batch_json({span_json("a.com", start, start + 60000)});
  const std::string b = batch_json({span_json("b.com", start, start + 60000)});
  const std::string c = batch_json({span_json("c.com", start, start + 60000)});
  auto post_raw = [&](const std::pair<std::string, std::string>& header,
                      const std::optional<std::string>& body, const std::string& after = "") {
    return raw_exchange(
        port_,
        http_request("POST", "/spans", {{"Authorization", "Bearer k3y"}, header}, body) + after);
  };
  // A content coding is not undone: a compressed batch is not JSON, a plain one is taken.
  HttpReply zipped = post_raw({"Content-Encoding", "gzip"}, gzip(a));
  EXPECT_EQ(zipped.status, 400);
  EXPECT_EQ(zipped.body, R"({"error":"BadJson"})");
  HttpReply labelled = post_raw({"Content-Encoding", "gzip"}, a);
  EXPECT_EQ(labelled.body, R"({"accepted":1})");
  HttpReply br = post_raw({"Content-Encoding", "br"}, b);
  EXPECT_EQ(br.body, R"({"accepted":1})");
  // Chunks with extensions, and trailer fields after the last chunk.
  HttpReply chunked =
      post_raw({"Transfer-Encoding", "chunked"}, std::nullopt,
               chunk(c.substr(0, 7)) + "5;ext=1\r\n" + c.substr(7, 5) + "\r\n" +
                   chunk(c.substr(12)) + "0\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n");
  EXPECT_EQ(chunked.status, 200);
  EXPECT_EQ(chunked.body, R"({"accepted":1})");
  auto rows = store_->spans_for_day(day_key(start));
  ASSERT_EQ(rows.size(), 3u);
}

TEST_F(BridgeServerTest, KeepAliveAndPipelinedRequestsAreAnsweredInOrder) {
  set_key("k3y");
  app_->set_url("http://localhost:3030/");
  const Timestamp start = recent(30);
  const std::string good = batch_json({span_json("a.com", start, start + 60000)});
  HttpConnection conn(port_);
  ASSERT_TRUE(conn.send(http_request("GET", "/health") + http_request("HEAD", "/health") +
                        http_request("POST", "/spans", {{"Authorization", "Bearer k3y"}}, good) +
                        http_request("OPTIONS", "/x") +
                        http_request("POST", "/open", {}, R"({"path":"/p"})") +
                        http_request("GET", "/nope")));
  struct Want {
    int status;
    std::string body;
    bool head;
  };
  const Want wants[] = {
      {200, R"({"app":"corvane-desktop"})", false},
      {404, "", true},
      {200, R"({"accepted":1})", false},
      {204, "", false},
      {200, R"({"opened":true})", false},
      {404, R"({"error":"NotFound"})", false},
  };
  for (const Want& w : wants) {
    auto reply = conn.read_reply(w.head);
    ASSERT_TRUE(reply) << w.body;
    EXPECT_EQ(reply->status, w.status) << w.body;
    EXPECT_EQ(reply->body, w.body);
    expect_headers(reply->headers);
    if (w.head) {
      EXPECT_EQ(reply->header("Content-Length"), "20");
    }
  }
  EXPECT_EQ(app_->calls().back(), "eval:window.location.assign('/p')");

  // The same connection goes on after a pause, and ends after an answer to "close".
  testing::sleep_ms(200);
  ASSERT_TRUE(conn.send(http_request("GET", "/health", {{"Connection", "close"}}) +
                        http_request("GET", "/health")));
  auto last = conn.read_reply();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->status, 200);
  EXPECT_EQ(last->header("Connection"), "close");
  EXPECT_TRUE(conn.closed_within(5000));

  // HTTP/1.0 ends after each answer unless it asks to keep the connection.
  HttpConnection old(port_);
  ASSERT_TRUE(old.send("GET /health HTTP/1.0\r\n\r\n"));
  auto r10 = old.read_reply();
  ASSERT_TRUE(r10);
  EXPECT_EQ(r10->body, R"({"app":"corvane-desktop"})");
  EXPECT_TRUE(old.closed_within(5000));
  HttpConnection kept(port_);
  ASSERT_TRUE(
      kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"
                "GET /health HTTP/1.0\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    auto r = kept.read_reply();
    ASSERT_TRUE(r) << i;
    EXPECT_EQ(r->status, 200);
  }
}

TEST_F(BridgeServerTest, ExpectContinueGetsTheInterimAnswerFirst) {
  set_key("k3y");
  const Timestamp start = recent(30);
  const std::string good = batch_json({span_json("a.com", start, start + 60000)});
  HttpConnection conn(port_);
  ASSERT_TRUE(conn.send(http_request("POST", "/spans",
                                     {{"Authorization", "Bearer k3y"},
                                      {"Expect", "100-continue"},
                                      {"Content-Length", std::to_string(good.size())}})));
  auto interim = conn.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(conn.send(good));
  auto reply = conn.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"accepted":1})");
}

TEST_F(BridgeServerTest, AThousandSlowClientsLeaveHealthAnswering) {
  raise_open_file_limit();
  if (IsSkipped()) return;
  std::vector<std::unique_ptr<HttpConnection>> slow;
  const std::string head = "POST /open HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < 1000; ++i) {
    slow.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(slow.back()->connected()) << i;
    ASSERT_TRUE(slow.back()->send(head.substr(0, 1))) << i;
  }
  for (size_t sent = 1; sent < 4; ++sent) {
    for (auto& c : slow) ASSERT_TRUE(c->send(head.substr(sent, 1)));
    auto r = http_exchange(port_, http_request("GET", "/health"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, R"({"app":"corvane-desktop"})");
  }
  // None of them was answered or dropped.
  EXPECT_FALSE(slow.front()->closed_within(100));
  EXPECT_FALSE(slow.back()->closed_within(100));
  EXPECT_TRUE(app_->calls().empty());
}

TEST_F(BridgeServerTest, RequestsSettledByTheHeaderNeitherInviteNorKeepTheBody) {
  set_key("k3y");
  const std::string body(300000, 'x');
  const std::string length = std::to_string(body.size());
  struct Case {
    const char* what;
    std::string method, target, authorization;
    bool paused;
    int status;
  };
  const Case cases[] = {
      {"no key", "POST", "/spans", "", false, 401},
      {"wrong key", "POST", "/spans", "Bearer nope", false, 401},
      {"paused", "POST", "/spans", "Bearer k3y", true, 200},
      {"unknown route", "POST", "/nope", "Bearer k3y", false, 404},
      {"other method", "PUT", "/spans", "Bearer k3y", false, 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    watcher_->paused = c.paused;
    HttpHeaders headers = {{"Content-Length", length}};
    if (!c.authorization.empty()) headers.emplace_back("Authorization", c.authorization);
    // The final answer comes at once, without an interim one and before any body byte; the
    // connection then ends, since the client may never send the body.
    HttpConnection invited(port_);
    HttpHeaders expecting = headers;
    expecting.emplace_back("Expect", "100-continue");
    ASSERT_TRUE(invited.send(http_request(c.method, c.target, expecting)));
    auto reply = invited.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    EXPECT_TRUE(invited.closed_within(5000));

    // Without the expectation the answer still comes before the body; the body is then
    // dropped as it arrives and the connection goes on in step.
    HttpConnection plain(port_);
    ASSERT_TRUE(plain.send(http_request(c.method, c.target, headers)));
    reply = plain.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, c.status);
    ASSERT_TRUE(plain.send(body + http_request("GET", "/health")));
    reply = plain.read_reply();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->body, R"({"app":"corvane-desktop"})");
  }
  watcher_->paused = false;
  // A route that reads its body invites it, /open included.
  HttpConnection open(port_);
  ASSERT_TRUE(open.send(
      http_request("POST", "/open", {{"Content-Length", "2"}, {"Expect", "100-continue"}})));
  auto interim = open.read_reply();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->status, 100);
  ASSERT_TRUE(open.send("{}"));
  auto opened = open.read_reply();
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->body, R"({"opened":true})");
  EXPECT_EQ(store_->count_spans(day_key(recent(30))), 0);
}

std::string largest_body_head(const std::string& target, const std::string& authorization) {
  HttpHeaders headers = {{"Content-Length", std::to_string(MAX_BRIDGE_BODY_BYTES)}};
  if (!authorization.empty()) headers.emplace_back("Authorization", authorization);
  return http_request("POST", target, headers);
}

TEST_F(BridgeServerTest, AKeyedBatchGoesThroughWhileManyBodiesAreHeld) {
  raise_open_file_limit();
  if (IsSkipped()) return;
  set_key("k3y");
  std::vector<std::string> heads;
  for (int i = 0; i < 40; ++i) {
    heads.push_back(largest_body_head("/open", ""));
    heads.push_back(largest_body_head("/spans", "Bearer k3y"));
    heads.push_back(largest_body_head("/spans", ""));
  }
  // All but the last byte of each body.
  BodySenders holders(port_, heads, std::string(MAX_BRIDGE_BODY_BYTES - 1, '1'));
  holders.pump(3000);
  // More bodies than the budget holds were taken almost whole.
  EXPECT_GT(holders.complete(), 32u);

  std::vector<std::string> spans;
  const Timestamp start = recent(600);
  for (int i = 0; i < 20; ++i) {
    spans.push_back(span_json("held" + std::to_string(i) + ".com", start, start + 60000));
  }
  const auto t = std::chrono::steady_clock::now();
  auto reply = post_spans(batch_json(spans));
  const auto took = std::chrono::steady_clock::now() - t;
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"accepted":20})");
  EXPECT_LT(took, std::chrono::seconds(5));
  EXPECT_EQ(store_->count_spans(day_key(start)), 20);
  auto health = http_exchange(port_, http_request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // None of the held /open bodies was taken for a request.
  EXPECT_TRUE(app_->calls().empty()) << ::testing::PrintToString(app_->calls());
}

// A keyed batch of unknown length whose body the bridge asks for while complete requests,
// waiting behind it, hold all the room that bodies have.
class BridgeBodyLineTest : public BridgeServerTest {
 protected:
  // Leaves the bridge thread held in a first /open, with the keyed batch's header and then
  // 32 largest /open bodies waiting for it.
  void queue_batch_before_complete_bodies() {
    raise_open_file_limit();
    if (IsSkipped()) return;
    set_key("k3y");
    // Largest /open bodies that take all the room there is, all but their last byte sent.
    std::string array = "[";
    while (array.size() < MAX_BRIDGE_BODY_BYTES - 3) array += "1,";
    array.resize(MAX_BRIDGE_BODY_BYTES - 2, ' ');
    array += "1]";
    ASSERT_EQ(array.size(), MAX_BRIDGE_BODY_BYTES);
    for (int i = 0; i < 32; ++i) {
      big_.push_back(std::make_unique<HttpConnection>(port_));
      ASSERT_TRUE(
          big_.back()->send(largest_body_head("/open", "") + array.substr(0, array.size() - 1)));
    }
    app_->hold_show(true);
    busy_ = std::make_unique<HttpConnection>(port_);
    ASSERT_TRUE(busy_->send(http_request("POST", "/open", {{"Content-Length", "0"}})));
    ASSERT_TRUE(testing::eventually([&] { return app_->show_held(); }));
    keyed_ = std::make_unique<HttpConnection>(port_);
    ASSERT_TRUE(
        keyed_->send("POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n"
                     "Transfer-Encoding: chunked\r\n\r\n"));
    ASSERT_TRUE(testing::eventually([&] { return server_->requests_waiting() == 1; }));
    for (auto& c : big_) ASSERT_TRUE(c->send("]"));
    ASSERT_TRUE(testing::eventually([&] { return server_->requests_waiting() == 33; }));
  }

  std::vector<std::unique_ptr<HttpConnection>> big_;
  std::unique_ptr<HttpConnection> busy_, keyed_;
};

TEST_F(BridgeBodyLineTest, TheBatchWaitsUntilRoomComesBack) {
  ASSERT_NO_FATAL_FAILURE(queue_batch_before_complete_bodies());
  if (IsSkipped()) return;
  app_->hold_show(false);
  // It waits in line until the first body is answered, and is then read and stored.
  const Timestamp start = recent(600);
  ASSERT_TRUE(keyed_->send(chunk(batch_json({span_json("waited.com", start, start + 60000)})) +
                           "0\r\n\r\n"));
  auto reply = keyed_->read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"accepted":1})");
  EXPECT_EQ(store_->count_spans(day_key(start)), 1);
  for (auto& c : big_) {
    auto opened = c->read_reply();
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->body, R"({"opened":true})");
  }
}

TEST_F(BridgeBodyLineTest, AServerThatEndsClosesTheConnectionsInLine) {
  ASSERT_NO_FATAL_FAILURE(queue_batch_before_complete_bodies());
  if (IsSkipped()) return;
  // The bridge thread asks for the batch's body and is held again by the first large body.
  app_->hold_show(false);
  while (app_->calls().empty()) {
  }
  app_->hold_show(true);
  ASSERT_TRUE(testing::eventually([&] { return app_->show_held(); }));
  server_->stop();
  app_->hold_show(false);
  thread_.join();
  server_.reset();
  EXPECT_TRUE(keyed_->closed_within(2000));
}

TEST_F(BridgeServerTest, AClientThatHasGoneIsNotRouted) {
  raise_open_file_limit();
  if (IsSkipped()) return;
  // The bridge thread is busy with a first /open while the others arrive.
  app_->hold_show(true);
  HttpConnection first(port_);
  ASSERT_TRUE(first.send(http_request("POST", "/open", {}, R"({"path":"/first"})")));
  ASSERT_TRUE(testing::eventually([&] { return app_->show_held(); }));

  // Small complete requests, waiting in turn, and largest JSON arrays still arriving; all of
  // them reset, one closed.
  std::string array = "[";
  while (array.size() < MAX_BRIDGE_BODY_BYTES - 4) array += "1,";
  array.back() = ']';
  std::vector<std::unique_ptr<HttpConnection>> small;
  for (int i = 0; i < 20; ++i) {
    small.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(small.back()->send(http_request("POST", "/open", {}, R"({"path":"/gone"})")));
  }
  std::vector<std::string> heads(60, "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: " +
                                         std::to_string(array.size()) + "\r\n\r\n");
  BodySenders big(port_, heads, array);
  big.pump(1000);
  ASSERT_TRUE(testing::eventually([&] { return server_->requests_waiting() >= 20; }));
  for (size_t i = 0; i < small.size(); ++i) {
    if (i == 0) {
      small[i]->close();
    } else {
      small[i]->reset();
    }
  }
  big.reset_all();
  const auto last_reset = std::chrono::steady_clock::now();
  app_->hold_show(false);

  auto reply = first.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->body, R"({"opened":true})");
  auto health = http_exchange(port_, http_request("GET", "/health"));
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - last_reset, std::chrono::seconds(1));
  // Only the first request was routed.
  auto calls = app_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "show"), 1) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls.back(), "eval:window.location.assign('/first')");
}

TEST(BridgeBacklog, ABurstOfConnectionsWaitsUntilTheServerTakesThem) {
  raise_open_file_limit();
  if (::testing::Test::IsSkipped()) return;
  TempDir dir;
  auto app = std::make_shared<RecordingApp>();
  BridgeServer server(app, open_store(dir.path()), std::make_shared<Watcher>(),
                      std::make_shared<BridgeState>(0));
  auto port = server.bind(0);
  ASSERT_TRUE(port.ok());
  // Nothing accepts yet: every connection and its request wait in the listen queue.
  std::vector<std::unique_ptr<HttpConnection>> burst;
  for (int i = 0; i < 1000; ++i) {
    burst.push_back(std::make_unique<HttpConnection>(port.value()));
    ASSERT_TRUE(burst.back()->send(http_request("GET", "/health"))) << i;
  }
  std::thread serving([&] { server.run(); });
  int answered = 0;
  for (auto& c : burst) {
    auto r = c->read_reply();
    answered += r && r->status == 200;
  }
  EXPECT_EQ(answered, 1000);
  server.stop();
  serving.join();
}

// The same server with limits short enough to watch them act.
class BridgeLimitsTest : public BridgeServerTest {
 protected:
  void SetUp() override {
    BridgeLimits limits;
    limits.idle = std::chrono::milliseconds(1000);
    limits.header = std::chrono::milliseconds(600);
    limits.body = std::chrono::milliseconds(600);
    limits.max_header_bytes = 2048;
    start(limits);
  }
};

TEST_F(BridgeLimitsTest, IdleConnectionsAreClosedUnanswered) {
  HttpConnection fresh(port_);
  EXPECT_TRUE(fresh.closed_within(5000));

  HttpConnection used(port_);
  ASSERT_TRUE(used.send(http_request("GET", "/health")));
  ASSERT_TRUE(used.read_reply());
  EXPECT_TRUE(used.closed_within(5000));
}

TEST_F(BridgeLimitsTest, SlowHeadersAndStalledBodiesAreClosedUnanswered) {
  set_key("k3y");
  // One byte every 50 ms: each arrives well within the idle time, the whole header never.
  HttpConnection trickle(port_);
  const std::string request = http_request("GET", "/health");
  bool closed = false;
  for (char c : request) {
    if (!trickle.send(std::string(1, c)) || trickle.closed_within(50)) {
      closed = true;
      break;
    }
  }
  EXPECT_TRUE(closed) << "no close before the header was complete";

  const std::string heads[] = {
      "POST /open HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"path\":\"/x\"}",
      "POST /spans HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer k3y\r\n"
      "Transfer-Encoding: chunked\r\n\r\n" +
          chunk(batch_json({span_json("a.com", recent(30), recent(20))})),
  };
  for (const std::string& head : heads) {
    HttpConnection stalled(port_);
    ASSERT_TRUE(stalled.send(head));
    EXPECT_TRUE(stalled.closed_within(5000)) << head;
  }
  EXPECT_TRUE(app_->calls().empty()) << ::testing::PrintToString(app_->calls());
  EXPECT_EQ(store_->count_spans(day_key(recent(30))), 0);
}

TEST_F(BridgeLimitsTest, OversizedHeadersAreABadRequest) {
  HttpConnection conn(port_);
  ASSERT_TRUE(conn.send(http_request("GET", "/health", {{"X-Big", std::string(4000, 'x')}})));
  auto reply = conn.read_reply();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 400);
  EXPECT_EQ(reply->body, R"({"error":"BadRequest"})");
  EXPECT_TRUE(conn.closed_within(5000));
}

// A server that holds at most four connections, with the usual time limits, so that the held
// ones stay open while the test looks.
class BridgeConnectionCapTest : public BridgeServerTest {
 protected:
  void SetUp() override {
    BridgeLimits limits;
    limits.max_connections = 4;
    start(limits);
  }
};

TEST_F(BridgeConnectionCapTest, ANewcomerTakesThePlaceOfTheLongestWaiting) {
  // Four connections that have sent a header byte, in a known order.
  std::vector<std::unique_ptr<HttpConnection>> held;
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(held.back()->send("G"));
    testing::sleep_ms(50);
  }
  // A fifth is served, and the one that has waited longest makes room for it.
  auto r = http_exchange(port_, http_request("GET", "/health"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(held[0]->closed_within(2000));
  for (int i = 1; i < 4; ++i) EXPECT_FALSE(held[i]->closed_within(100)) << i;

  // Slow connections that keep filling every place never shut out another client.
  for (int round = 0; round < 20; ++round) {
    held.push_back(std::make_unique<HttpConnection>(port_));
    ASSERT_TRUE(held.back()->send("P"));
    auto h = http_exchange(port_, http_request("GET", "/health"));
    ASSERT_TRUE(h) << round;
    EXPECT_EQ(h->body, R"({"app":"corvane-desktop"})");
  }
  // The newest slow connection kept its place.
  EXPECT_FALSE(held.back()->closed_within(100));
}

TEST(BridgeBind, APortInUseLogsTheWarningAndEndsTheBridge) {
  TempDir logs;
  ASSERT_TRUE(log::install(logs.path()).ok());

  int holder = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(holder, 1), 0);
  socklen_t len = sizeof(addr);
  getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  const uint16_t port = ntohs(addr.sin_port);

  TempDir dir;
  auto state = std::make_shared<BridgeState>(port);
  // Returns at once instead of serving.
  serve_bridge(std::make_shared<RecordingApp>(), open_store(dir.path()),
               std::make_shared<Watcher>(), state);
  close(holder);

  std::ifstream file(logs.path() / "Corvane Desktop.log");
  std::stringstream text;
  text << file.rdbuf();
  const std::string want =
      "[app_lib::bridge][WARN] bridge failed to bind 127.0.0.1:" + std::to_string(port) +
      ": Address already in use (os error 98)\n";
  EXPECT_NE(text.str().find(want), std::string::npos) << text.str();
  EXPECT_EQ(state->port, port);
}

TEST(BridgeBind, NoOtherSocketSharesTheBoundPort) {
  TempDir dir;
  auto store = open_store(dir.path());
  BridgeServer first(std::make_shared<RecordingApp>(), store, std::make_shared<Watcher>(),
                     std::make_shared<BridgeState>(0));
  auto port = first.bind(0);
  ASSERT_TRUE(port.ok());
  BridgeServer second(std::make_shared<RecordingApp>(), store, std::make_shared<Watcher>(),
                      std::make_shared<BridgeState>(0));
  auto again = second.bind(port.value());
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Address already in use (os error 98)");

  // Not even a socket that asks to share the port.
  int other = socket(AF_INET, SOCK_STREAM, 0);
  int yes = 1;
  setsockopt(other, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
  setsockopt(other, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port.value());
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  EXPECT_NE(bind(other, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  close(other);
}

TEST(BridgeSpawn, ServesOnTheStatePort) {
  TempDir dir;
  auto state = std::make_shared<BridgeState>(static_cast<uint16_t>(testing::free_port()));
  spawn_bridge(std::make_shared<RecordingApp>(), open_store(dir.path()),
               std::make_shared<Watcher>(), state);
  EXPECT_TRUE(testing::eventually([&] {
    auto r = http_exchange(state->port, http_request("GET", "/health"));
    return r && r->status == 200 && r->body == R"({"app":"corvane-desktop"})";
  }));
}

}  // namespace
}  // namespace corvane
