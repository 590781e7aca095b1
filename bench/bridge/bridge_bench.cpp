// Time to answer one /spans batch of about 512 KiB over loopback, beside the floor: the same
// rows inserted through one prepared statement in one SQLite transaction. Also the ingest
// alone (no HTTP, no parsing) to show where the time goes. Prints medians of several runs.
//
// Then the latency of GET /health (p50, p99) on a quiet server, with 1,000 slow clients
// connected that send one header byte a second each (reconnecting when the server closes
// them), and with 50 clients posting small batches as fast as they are answered.
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "common/app_handle.h"
#include "common/crypto.h"
#include "http_client.h"
#include "null_app.h"
#include "store/store.h"
#include "timing.h"
#include "watcher/watcher.h"

namespace {

using namespace corvane;
using Clock = std::chrono::steady_clock;

using bench::ms_since;
using bench::NullApp;
using bench::percentile;

struct TempFolder {
  std::filesystem::path path;
  TempFolder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    path = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

// One span as the browser client writes it.
std::string span_object(const WebSpan& s) {
  json::Out o;
  o["host"] = s.host;
  o["title"] = s.title;
  o["startTs"] = s.start_ts;
  o["endTs"] = s.end_ts;
  return json::write(o);
}

// Spans of run `run`, distinct from every other run's, all in the past; as many as fit in
// just under the body limit.
std::vector<WebSpan> make_spans(int run, Timestamp now, std::string* json_out) {
  std::vector<WebSpan> spans;
  std::string body = R"({"spans":[)";
  const Timestamp base = now - 3600000LL * 24 * (run + 1);
  for (int i = 0;; ++i) {
    WebSpan s{"site" + std::to_string(i % 97) + ".example.com",
              "Page " + std::to_string(i) + " of the documentation - section overview",
              base + i * 1000LL, base + i * 1000LL + 120000};
    std::string text = (i ? "," : "") + span_object(s);
    if (body.size() + text.size() + 2 > MAX_BRIDGE_BODY_BYTES) break;
    body += text;
    spans.push_back(std::move(s));
  }
  *json_out = body + "]}";
  return spans;
}

double median(std::vector<double> v) { return percentile(std::move(v), 0.5); }

// The floor: one transaction, one prepared statement, the already normalised rows.
double insert_floor(const std::filesystem::path& db_path, const std::vector<WebSpan>& spans) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr,
               nullptr);
  std::vector<std::string> days, keys;
  for (const WebSpan& s : spans) {
    days.push_back(day_key(s.start_ts));
    keys.push_back("web::" + s.host);
  }
  auto t = Clock::now();
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO spans (day, app, title, signal_key, start_ts, end_ts) VALUES "
                     "(?1, ?2, ?3, ?4, ?5, ?6)",
                     -1, &stmt, nullptr);
  for (size_t i = 0; i < spans.size(); ++i) {
    sqlite3_bind_text(stmt, 1, days[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 2, "web", -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 3, spans[i].title.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(stmt, 4, keys[i].c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_int64(stmt, 5, spans[i].start_ts);
    sqlite3_bind_int64(stmt, 6, spans[i].end_ts);
    sqlite3_step(stmt);
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  double ms = ms_since(t);
  sqlite3_close(db);
  return ms;
}

// `samples` sequential GET /health on one kept-alive connection, a millisecond apart.
std::vector<double> health_latencies(uint16_t port, int samples) {
  std::vector<double> out;
  auto c = std::make_unique<testing::HttpConnection>(port);
  const std::string request = testing::http_request("GET", "/health");
  for (int i = 0; i < samples; ++i) {
    auto t = Clock::now();
    std::optional<testing::HttpReply> r;
    if (c->send(request)) r = c->read_reply();
    if (!r) {  // the server ended the connection: a new one, timed from the start
      c = std::make_unique<testing::HttpConnection>(port);
      if (c->send(request)) r = c->read_reply();
    }
    out.push_back(ms_since(t));
    if (!r || r->status != 200) {
      std::fprintf(stderr, "health failed\n");
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return out;
}

void print_latency(const char* label, const std::vector<double>& v) {
  std::printf("%-34s p50 %7.3f ms   p99 %7.3f ms   max %7.3f ms\n", label, percentile(v, 0.5),
              percentile(v, 0.99), percentile(v, 1.0));
}

// Clients that each send one byte of a request header a second; the server closes them when
// their header time runs out, and they come back at once.
class SlowClients {
 public:
  SlowClients(uint16_t port, int count) : port_(port) {
    for (int i = 0; i < count; ++i) clients_.push_back(connect_one());
    thread_ = std::thread([this] { loop(); });
  }
  ~SlowClients() {
    stop_ = true;
    thread_.join();
  }
  int reconnects() const { return reconnects_.load(); }

 private:
  struct Client {
    std::unique_ptr<testing::HttpConnection> conn;
    size_t sent = 0;
  };
  Client connect_one() {
    Client c{std::make_unique<testing::HttpConnection>(port_), 0};
    send_byte(c);
    return c;
  }
  void send_byte(Client& c) {
    static const std::string head =
        "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pad: " + std::string(200, 'x');
    c.conn->send(head.substr(c.sent % head.size(), 1));
    ++c.sent;
  }
  void loop() {
    while (!stop_) {
      const auto next = Clock::now() + std::chrono::seconds(1);
      for (Client& c : clients_) {
        if (c.conn->closed_within(0)) {  // closed by the server (nothing else is ever sent)
          c = connect_one();
          ++reconnects_;
        } else {
          send_byte(c);
        }
      }
      while (!stop_ && Clock::now() < next)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  uint16_t port_;
  std::vector<Client> clients_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
};

// Clients that post batches of `spans` spans in a loop, each on its own connection.
class BatchClients {
 public:
  BatchClients(uint16_t port, int count, int spans) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this, port, i, spans] { post_loop(port, i, spans); });
    }
  }
  ~BatchClients() {
    stop_ = true;
    for (auto& t : threads_) t.join();
  }
  long batches() const { return batches_.load(); }

 private:
  void post_loop(uint16_t port, int client, int spans) {
    auto conn = std::make_unique<testing::HttpConnection>(port);
    const Timestamp base = now_ms() - 3600000LL * 24 * 30 - client * 3600000LL * 24 * 365;
    for (long round = 0; !stop_; ++round) {
      std::string body = R"({"spans":[)";
      for (int i = 0; i < spans; ++i) {
        const Timestamp start = base + (round * spans + i) * 1000LL;
        body += (i ? "," : "") + span_object({"client" + std::to_string(client) + ".example.com",
                                              "Page", start, start + 120000});
      }
      body += "]}";
      const std::string request =
          testing::http_request("POST", "/spans", {{"Authorization", "Bearer bench-key"}}, body);
      std::optional<testing::HttpReply> r;
      if (conn->send(request)) r = conn->read_reply();
      if (!r) {
        conn = std::make_unique<testing::HttpConnection>(port);
        continue;
      }
      ++batches_;
    }
  }

  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
  std::atomic<long> batches_{0};
};

}  // namespace

int main() {
  {
    // Room for a thousand slow clients at both ends of their connections.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr int kRuns = 7;
  TempFolder bridge_dir, ingest_dir, floor_dir;
  auto store = open_store(bridge_dir.path);
  store->set_setting("bridgeKey", bridge_key_digest("bench-key"));
  auto watcher = std::make_shared<Watcher>();
  watcher->tracking_enabled = true;
  auto state = std::make_shared<BridgeState>(0);
  BridgeServer server(std::make_shared<NullApp>(), store, watcher, state);
  auto port = server.bind(0);
  if (!port.ok()) {
    std::fprintf(stderr, "bind: %s\n", port.error().c_str());
    return 1;
  }
  std::thread serving([&] { server.run(); });

  auto ingest_store = open_store(ingest_dir.path);
  open_store(floor_dir.path);  // creates the schema for the floor's own connection

  testing::HttpConnection client(port.value());
  client.send(testing::http_request("GET", "/health"));
  client.read_reply();

  std::vector<double> http_ms, ingest_ms, floor_ms;
  size_t count = 0, bytes = 0;
  const Timestamp now = now_ms();
  for (int run = 0; run < kRuns; ++run) {
    std::string body;
    std::vector<WebSpan> spans = make_spans(run, now, &body);
    count = spans.size();
    bytes = body.size();

    auto t = Clock::now();
    client.send(testing::http_request(
        "POST", "/spans",
        {{"Authorization", "Bearer bench-key"}, {"Content-Type", "application/json"}}, body));
    auto res = client.read_reply();
    http_ms.push_back(ms_since(t));
    if (!res || res->body != "{\"accepted\":" + std::to_string(count) + "}") {
      std::fprintf(stderr, "unexpected answer: %s\n", res ? res->body.c_str() : "(none)");
      return 1;
    }

    t = Clock::now();
    ingest_web_spans(*ingest_store, SpanBatch{spans});
    ingest_ms.push_back(ms_since(t));

    floor_ms.push_back(insert_floor(floor_dir.path / "activity.db", spans));
  }
  client.close();

  double http = median(http_ms), ingest = median(ingest_ms), floor = median(floor_ms);
  std::printf("batch: %zu spans, %zu bytes; median of %d runs\n", count, bytes, kRuns);
  std::printf("POST /spans over loopback:        %8.2f ms\n", http);
  std::printf("ingest_web_spans alone:           %8.2f ms\n", ingest);
  std::printf("one transaction, prepared (floor):%8.2f ms\n", floor);
  std::printf("ratio POST / floor:               %8.1f x\n", http / floor);

  constexpr int kSamples = 2000;
  std::printf("\nGET /health, %d requests a millisecond apart (%d under batches):\n", kSamples,
              kSamples / 5);
  print_latency("quiet server", health_latencies(port.value(), kSamples));
  {
    SlowClients slow(port.value(), 1000);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    print_latency("1,000 slow clients connected", health_latencies(port.value(), kSamples));
    // Long enough for the header time to end some of them and have them come back.
    std::this_thread::sleep_for(std::chrono::seconds(9));
    print_latency("  ... as their header time ends", health_latencies(port.value(), kSamples));
    std::printf("  (slow clients closed by the server and reconnected: %d)\n", slow.reconnects());
  }
  {
    constexpr int kSpans = 20;
    BatchClients batches(port.value(), 50, kSpans);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const long before = batches.batches();
    auto t = Clock::now();
    // Each /health waits its turn behind the batches queued before it: fewer samples.
    auto latencies = health_latencies(port.value(), kSamples / 5);
    const double seconds = ms_since(t) / 1000.0;
    print_latency("50 clients posting batches", latencies);
    std::printf("  (%d spans a batch; %.0f batches a second meanwhile)\n", kSpans,
                static_cast<double>(batches.batches() - before) / seconds);
  }
  server.stop();
  serving.join();
  return 0;
}
