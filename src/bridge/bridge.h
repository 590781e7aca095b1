// The loopback HTTP bridge on 127.0.0.1, its shared state and the web-span ingest.
//
// BridgeState is shared between the bridge and the commands: `port` is fixed at creation and
// `last_web_span_ts` is one atomic, read and written without a lock. The server reads
// connections on an I/O thread of its own; the bridge thread handles the requests (window
// operations, ingest, the last-contact stamp) one at a time, each with its body already
// received, so that a slow client holds up nobody else.
// The pure helpers (port grammar, batch reader, ingest, request handling) keep no state of
// their own and are safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/json.h"
#include "common/result.h"

namespace corvane {

class AppHandle;
class Store;
struct Watcher;

inline constexpr uint16_t DEFAULT_BRIDGE_PORT = 43117;
// The most body bytes that a route reads, whatever the request announces.
inline constexpr size_t MAX_BRIDGE_BODY_BYTES = 524288;
inline constexpr size_t MAX_OPEN_PATH_BYTES = 200;

// Web-span limits, all inclusive.
inline constexpr int64_t WEB_SPAN_MIN_MS = 60000;
inline constexpr int64_t WEB_SPAN_MAX_MS = 43200000;
inline constexpr int64_t WEB_SPAN_FUTURE_MS = 60000;
inline constexpr size_t MAX_HOST_BYTES = 100;

// The bridge's shared state. `port` is fixed at start; `last_web_span_ts` is read and written
// atomically without a lock (0 = never).
struct BridgeState {
  explicit BridgeState(uint16_t p) : port(p) {}
  const uint16_t port;
  std::atomic<Timestamp> last_web_span_ts{0};

  // A new state with the port of CORVANE_BRIDGE_PORT (default 43117).
  static std::shared_ptr<BridgeState> from_env();

  // Serialises the bridge's handling of requests; held by the routes around their effects,
  // never while body bytes are read from a client.
  std::mutex handling;
};

// The port named by the text of CORVANE_BRIDGE_PORT (nullopt: unset). The whole text must be
// an optional single "+" and one or more ASCII digits with a value of at most 65535; any
// other text, and text that is not valid UTF-8, gives DEFAULT_BRIDGE_PORT.
uint16_t bridge_port_from(std::optional<std::string_view> value);

// ---- Records of the routes ----

// The body of a POST on /open: {"path": text or null, optional} or [path].
struct OpenRequest {
  std::optional<std::string> path;
};
// Reads an OpenRequest from a parsed value; the error is the reader's detail.
Result<OpenRequest> read_open_request(const json::Value& v);

// One stretch of browsing measured by the client: {"host","title","startTs","endTs"} or the
// array of these four in this order.
struct WebSpan {
  std::string host;
  std::string title;
  Timestamp start_ts = 0;
  Timestamp end_ts = 0;
};

// The body of a POST on /spans: {"spans":[…]} or [[…]]. One bad element fails the batch.
struct SpanBatch {
  std::vector<WebSpan> spans;
};
Result<WebSpan> read_web_span(const json::Value& v);
Result<SpanBatch> read_span_batch(const json::Value& v);
// Parses `body` and reads it as a SpanBatch.
Result<SpanBatch> parse_span_batch(std::string_view body);

// Checks and normalises each span of `batch` against the clock `now` and stores every span
// that passes as a `spans` row of app "web" with signal key "web::" + host, under the day of
// its start. Returns the number of spans that passed, whether or not the store added a row
// (a span already stored is not stored twice but still counts). The error is the store's
// text of the first insert that failed otherwise; the batch stops there, and the spans
// stored before it stay.
Result<size_t> ingest_web_spans(Store& store, SpanBatch batch, Timestamp now);
// The same on now_ms().
Result<size_t> ingest_web_spans(Store& store, SpanBatch batch);

// ---- Requests and answers ----

// The bytes of a request body read up to a limit, valid until the request is answered.
// `failed` tells that the read broke off (bad chunk framing, a body that never came); `bytes`
// then holds what arrived before that.
struct BodyRead {
  std::string_view bytes;
  bool failed = false;
};

// One HTTP request as the bridge sees it: the method, the request target exactly as sent,
// the headers in the order received (values with surrounding white space removed), and a
// reader of the body.
struct BridgeRequest {
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  // Reads the body and returns at most its first `limit` bytes. May be called once. An empty
  // function stands for an empty body.
  std::function<BodyRead(size_t limit)> read_body;
};

// A route's result: a status and a body (a JSON text, or empty).
struct BridgeReply {
  uint16_t status = 0;
  std::string body;
};

// An answer ready for the wire: the status, the five cross-origin headers in their order,
// and the body.
struct BridgeResponse {
  uint16_t status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Routes one request and returns its answer. Window operations go through `app`; failures
// there are ignored. A span that the store fails to write answers /spans with 503
// {"error":"StoreUnavailable"} and leaves `last_web_span_ts` as it was. Holds
// `state.handling` around the route's effects, not while it reads the body.
BridgeReply handle_bridge_request(BridgeRequest& request, Store& store, Watcher& watcher,
                                  BridgeState& state, AppHandle& app);

// True when handle_bridge_request would read the body of `request`, decided from its method,
// target and headers and the tracking state alone: a POST on /open, and a POST on /spans with
// the stored key while tracking is on and not paused. Every other request is answered without
// its body. Reads the store (the key) like the route itself.
bool bridge_route_reads_body(const BridgeRequest& request, Store& store, Watcher& watcher);

// The response of `status` and `body` with the five headers.
BridgeResponse bridge_response(uint16_t status, std::string body);

// ---- The server ----

// Limits on each client connection of a BridgeServer. A connection that runs out of time is
// closed without an answer. At max_connections a new connection takes the place of the one
// that has waited longest for its client (for a request, the rest of a body, or its close);
// one is turned away only when every connection holds a complete request.
struct BridgeLimits {
  std::chrono::milliseconds idle{5000};     // before a request's first byte (also the first)
  std::chrono::milliseconds header{10000};  // from a request's first byte to its blank line
  std::chrono::milliseconds body{30000};    // for the body; again for dropping its unread rest
  std::chrono::milliseconds write{10000};   // for the client to take an answer
  uint32_t max_header_bytes = 16384;        // request line and headers; more is a bad request
  size_t max_connections = 2048;
};

// The HTTP server of the bridge on 127.0.0.1. bind() once, then run() blocks serving until
// stop(), which may be called from any thread. The shared handles must stay alive while the
// server runs (it holds them).
//
// One I/O thread of the server's own accepts connections and reads each request's line and
// headers asynchronously, so an idle or slow client costs a buffer and a timer, not a thread.
// The thread calling run() (the bridge thread) takes the requests one at a time, in the order
// they became ready. A request with a body goes to it twice: with its header, when it either
// answers at once (bridge_route_reads_body() false: the body is then dropped as it arrives,
// never kept, and no "100 Continue" invites it) or asks for the body; and again once the body
// is read (up to MAX_BRIDGE_BODY_BYTES). The bodies being read and those not yet answered
// share one budget of 16 MiB over all connections; a body that needs room evicts the one that
// has made no progress for longest (its connection is closed unanswered), and waits in line
// only when the budget is held by complete requests. Body pages go back to the system when
// the answer is sent. A request whose client has closed or reset the connection is not
// routed. Each connection has one request in hand at a time, so keep-alive and pipelined
// requests are answered in order. A request that cannot be parsed, or that names a transfer
// coding other than a plain "chunked", is answered 400 {"error":"BadRequest"} and its
// connection closed.
class BridgeServer {
 public:
  BridgeServer(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
               std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state,
               BridgeLimits limits = {});
  ~BridgeServer();
  BridgeServer(const BridgeServer&) = delete;
  BridgeServer& operator=(const BridgeServer&) = delete;

  // Binds 127.0.0.1:`port` (0: a port the system chooses) and returns the bound port; the
  // error is the system's text ("Address already in use (os error 98)").
  Result<uint16_t> bind(uint16_t port);
  // Serves until stop(). Returns at once when bind() did not succeed.
  void run();
  void stop();
  // The requests waiting for their turn on the bridge thread.
  size_t requests_waiting() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The bridge thread's body: binds 127.0.0.1:`state->port` and serves until the server ends.
// When binding fails it logs the warning "bridge failed to bind <address>: <error>" (target
// app_lib::bridge) and returns.
void serve_bridge(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state);

// Starts the bridge thread (never joined) and returns at once. Throws FatalError
// "failed to spawn thread" when the thread cannot be created.
void spawn_bridge(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state);

}  // namespace corvane
