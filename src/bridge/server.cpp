#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "bridge/bridge.h"
#include "common/app_handle.h"
#include "common/fatal.h"
#include "common/log.h"
#include "common/text.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace corvane {

namespace {

constexpr const char* kHost = "127.0.0.1";
constexpr std::string_view kLogTarget = "app_lib::bridge";
// Every request that may carry a body is routed here; the bridge matches the raw target
// itself, so the server's own (decoded) path plays no part.
constexpr const char* kBodyRoute = "/";

void fill(httplib::Response& res, BridgeResponse response) {
  res.status = response.status;
  for (auto& [name, value] : response.headers) res.set_header(name, value);
  res.body = std::move(response.body);
}

std::vector<std::pair<std::string, std::string>> header_list(const httplib::Request& req) {
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(req.headers.size());
  // The server keeps headers of one name in the order received.
  for (const auto& [name, value] : req.headers) {
    out.emplace_back(name, std::string(text::trim(value)));
  }
  return out;
}

// The server owns the request object and hands it out as const; what is changed here is
// plain data of this one request. The bridge's answers go out as they are: a Range header
// does not cut them and an Accept-Encoding header does not compress them.
httplib::Request& plain_answers(const httplib::Request& req) {
  auto& mutable_req = const_cast<httplib::Request&>(req);
  mutable_req.ranges.clear();
  mutable_req.headers.erase("Accept-Encoding");
  return mutable_req;
}

bool announces_body(const httplib::Request& req) {
  if (req.has_header("Content-Length")) return true;
  const std::string te = req.get_header_value("Transfer-Encoding");
  return !te.empty();
}

}  // namespace

uint16_t bridge_port_from(std::optional<std::string_view> value) {
  if (!value || !text::is_valid_utf8(*value)) return DEFAULT_BRIDGE_PORT;
  std::string_view digits = *value;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return DEFAULT_BRIDGE_PORT;
  uint32_t port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return DEFAULT_BRIDGE_PORT;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return DEFAULT_BRIDGE_PORT;
  }
  return static_cast<uint16_t>(port);
}

std::shared_ptr<BridgeState> BridgeState::from_env() {
  const char* value = std::getenv("CORVANE_BRIDGE_PORT");
  return std::make_shared<BridgeState>(
      bridge_port_from(value ? std::optional<std::string_view>(value) : std::nullopt));
}

struct BridgeServer::Impl {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<BridgeState> state;
  httplib::Server server;

  std::mutex mu;
  bool bound = false;
  bool stop_requested = false;
  bool serving = false;
  bool finished = false;

  BridgeResponse handle(BridgeRequest& request) {
    BridgeReply reply = handle_bridge_request(request, *store, *watcher, *state, *app);
    return bridge_response(reply.status, std::move(reply.body));
  }

  void install_routes() {
    // Only SO_REUSEADDR: the server's default of SO_REUSEPORT would let a second program
    // bind the same port and take a share of the connections.
    server.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      auto& mutable_req = plain_answers(req);
      const std::string& m = req.method;
      if (m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE") {
        mutable_req.path = kBodyRoute;
        return httplib::Server::HandlerResponse::Unhandled;
      }
      BridgeRequest request{req.method, req.target, header_list(req), {}};
      fill(res, handle(request));
      return httplib::Server::HandlerResponse::Handled;
    });

    auto with_body = [this](const httplib::Request& req, httplib::Response& res,
                            const httplib::ContentReader& content) {
      // A request without Content-Length or Transfer-Encoding has an empty body.
      const bool has_body = announces_body(req);
      bool consumed = !has_body;
      BridgeRequest request{req.method, req.target, header_list(req), {}};
      if (has_body) {
        request.read_body = [&](size_t limit) {
          consumed = true;
          BodyRead body;
          // Bytes past the limit are read and dropped, so the connection stays in step and
          // the answer reaches the client; memory stays bounded by the limit.
          body.failed = !content([&](const char* data, size_t len) {
            std::string& bytes = body.bytes;
            if (bytes.size() < limit) bytes.append(data, std::min(len, limit - bytes.size()));
            return true;
          });
          return body;
        };
      }
      fill(res, handle(request));
      if (!consumed) content([](const char*, size_t) { return true; });
    };
    server.Post(kBodyRoute, with_body);
    server.Put(kBodyRoute, with_body);
    server.Patch(kBodyRoute, with_body);
    server.Delete(kBodyRoute, with_body);

    // What the server refuses by itself (a request line or header it cannot parse, a method
    // it does not know, a bad Range) gets the bridge's not-found answer. The bridge's own
    // error answers always have a body and pass through untouched.
    server.set_error_handler(httplib::Server::HandlerWithResponse(
        [](const httplib::Request& req, httplib::Response& res) {
          plain_answers(req);
          if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
          res.headers.clear();
          fill(res, bridge_response(404, R"({"error":"NotFound"})"));
          return httplib::Server::HandlerResponse::Handled;
        }));
  }
};

BridgeServer::BridgeServer(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                           std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state)
    : impl_(std::make_unique<Impl>()) {
  impl_->app = std::move(app);
  impl_->store = std::move(store);
  impl_->watcher = std::move(watcher);
  impl_->state = std::move(state);
  impl_->install_routes();
}

BridgeServer::~BridgeServer() { stop(); }

Result<uint16_t> BridgeServer::bind(uint16_t port) {
  errno = 0;
  int bound = port == 0 ? impl_->server.bind_to_any_port(kHost)
                        : (impl_->server.bind_to_port(kHost, port) ? port : -1);
  if (bound < 0) {
    int e = errno != 0 ? errno : EADDRNOTAVAIL;
    return err(errno_text(e));
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->bound = true;
  return static_cast<uint16_t>(bound);
}

void BridgeServer::run() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->bound || impl_->stop_requested) return;
    impl_->serving = true;
  }
  impl_->server.listen_after_bind();
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->finished = true;
}

void BridgeServer::stop() {
  bool serving = false;
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop_requested = true;
    serving = impl_->serving && !impl_->finished;
  }
  if (!serving) return;
  // The server offers no signal for "now accepting"; stop() is only effective once it is, and
  // run() has already committed to serving, so wait the moment that takes.
  while (!impl_->server.is_running()) {
    {
      std::lock_guard<std::mutex> lock(impl_->mu);
      if (impl_->finished) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  impl_->server.stop();
}

void serve_bridge(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state) {
  const uint16_t port = state->port;
  const std::string address = std::string(kHost) + ":" + std::to_string(port);
  BridgeServer server(std::move(app), std::move(store), std::move(watcher), std::move(state));
  Result<uint16_t> bound = server.bind(port);
  if (!bound.ok()) {
    log::warn(kLogTarget, "bridge failed to bind " + address + ": " + bound.error());
    return;
  }
  server.run();
}

void spawn_bridge(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state) {
  try {
    std::thread thread([app = std::move(app), store = std::move(store),
                        watcher = std::move(watcher), state = std::move(state)]() mutable {
      run_guarded([&] {
        serve_bridge(std::move(app), std::move(store), std::move(watcher), std::move(state));
      });
    });
    thread.detach();
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread", errno_text(e.code().value()));
  }
}

}  // namespace corvane
