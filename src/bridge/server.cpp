#include <sys/resource.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <limits>
#include <sstream>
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

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

constexpr const char* kHost = "127.0.0.1";
constexpr std::string_view kLogTarget = "app_lib::bridge";

// Body bytes past MAX_BRIDGE_BODY_BYTES are read and dropped up to this many, so that the
// connection stays usable; a longer body ends the connection once it is answered.
constexpr uint64_t kMaxDiscardBytes = 8u << 20;
constexpr size_t kReadChunk = 16384;
constexpr size_t kFirstRead = 4096;
// Holds a burst of connections that arrive faster than they are accepted (the system caps it
// at net.core.somaxconn).
constexpr int kListenBacklog = 4096;

std::string http_date(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof(out), "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

// The bytes of one answer: the status line, the response's headers in their order, then
// the framing (length, date, connection). A HEAD answer announces the body's length but
// carries none.
std::string encode_response(const BridgeResponse& response, unsigned version, bool keep_alive,
                            bool head) {
  http::response<http::empty_body> h;
  h.version(version == 10 ? 10 : 11);
  h.result(response.status);
  for (const auto& [name, value] : response.headers) h.insert(name, value);
  const bool bodiless_status = response.status == 204 || response.status / 100 == 1;
  if (!bodiless_status) h.set(http::field::content_length, std::to_string(response.body.size()));
  h.set(http::field::date, http_date(std::time(nullptr)));
  h.keep_alive(keep_alive);
  std::ostringstream out;
  out << h.base();
  std::string bytes = out.str();
  if (!head && !bodiless_status) bytes += response.body;
  return bytes;
}

// Errors of the request's own bytes (as opposed to the connection ending or timing out).
bool is_malformed(const beast::error_code& ec) {
  if (ec.category() != http::make_error_code(http::error::bad_target).category()) return false;
  return ec != http::error::end_of_stream && ec != http::error::partial_message &&
         ec != http::error::need_more && ec != http::error::need_buffer;
}

void raise_open_file_limit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur >= limit.rlim_max) return;
  limit.rlim_cur = limit.rlim_max;
  setrlimit(RLIMIT_NOFILE, &limit);
}

class Connection;

// What a connection needs of its server: the count of open connections, and the hand-over
// of a request to the bridge thread (called on the I/O thread).
class RequestSink {
 public:
  virtual void enqueue(std::shared_ptr<Connection> connection) = 0;
  BridgeLimits limits;
  std::atomic<size_t> open_connections{0};

 protected:
  ~RequestSink() = default;
};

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

struct BridgeServer::Impl : RequestSink {
  std::shared_ptr<AppHandle> app;
  std::shared_ptr<Store> store;
  std::shared_ptr<Watcher> watcher;
  std::shared_ptr<BridgeState> state;

  // The I/O context is declared after RequestSink's counter, and the queue after it: the
  // connections that its handlers or the queue still own count themselves out as these go.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  std::thread io_thread;

  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::shared_ptr<Connection>> requests;
  bool bound = false;
  bool stop_requested = false;
  bool serving = false;

  void accept();
  // Hands a request whose header (and body, up to the limit) has been read to the bridge
  // thread. Called on the I/O thread.
  void enqueue(std::shared_ptr<Connection> connection) override;
  // The bridge thread's loop: one request at a time, in the order they became ready.
  void serve_requests();
  void answer(Connection& connection);
};

namespace {

// One client connection, driven on the I/O thread. While a request of it waits for the
// bridge thread, the I/O thread leaves it alone and its timer is off; the bridge thread
// reads the request and posts the answer back.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(RequestSink& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        // Room for the largest header and some of what follows it.
        buffer_(2 * size_t{server.limits.max_header_bytes} + kReadChunk) {
    server_.open_connections.fetch_add(1);
  }
  ~Connection() { server_.open_connections.fetch_sub(1); }

  void start() { next_request(); }

  // ---- Read by the bridge thread while the request waits for it ----
  const http::request_parser<http::buffer_body>& request() const { return *parser_; }
  BodyRead body(size_t limit) const {
    return {body_.substr(0, std::min(limit, body_.size())), body_failed_};
  }
  // Posts `answer` to the I/O thread, which sends it and goes on with the connection.
  void send(std::string answer) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), answer = std::move(answer)]() mutable {
                 self->write_answer(std::move(answer));
               });
  }
  bool keep_alive() const { return !close_after_ && parser_->keep_alive(); }

 private:
  void next_request() {
    parser_.emplace();
    parser_->header_limit(server_.limits.max_header_bytes);
    // No limit of the parser's own: the route reads up to its limit and the rest is
    // dropped here. (boost::none is no way to say so: the parser compares a length with it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    std::string().swap(body_);
    body_failed_ = false;
    discarded_ = 0;
    if (buffer_.size() > 0) return read_header();  // a pipelined request is already here
    // An idle connection keeps no more memory than it needs for its next bytes.
    buffer_.shrink_to_fit();
    stream_.expires_after(server_.limits.idle);
    stream_.async_read_some(buffer_.prepare(kFirstRead),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              if (ec) return self->close();
                              self->buffer_.commit(n);
                              self->read_header();
                            });
  }

  void read_header() {
    stream_.expires_after(server_.limits.header);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec) {
      if (is_malformed(ec)) return refuse();
      return close();
    }
    const auto& req = parser_->get();
    // A transfer coding other than a final "chunked" leaves the body's length unknown; the
    // parser would fall back on Content-Length, which another reader might not.
    if (req.find(http::field::transfer_encoding) != req.end() && !parser_->chunked()) {
      return refuse();
    }
    if (parser_->is_done()) return hand_over();
    auto expect = req.find(http::field::expect);
    if (req.version() >= 11 && expect != req.end() &&
        beast::iequals(expect->value(), "100-continue")) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_.limits.write);
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->start_body();
                        });
      return;
    }
    start_body();
  }

  void start_body() {
    stream_.expires_after(server_.limits.body);
    read_body();
  }

  // Reads body bytes straight into body_ until the body ends or fills the limit.
  void read_body() {
    const size_t used = body_.size();
    const size_t room = std::min(kReadChunk, MAX_BRIDGE_BODY_BYTES - used);
    body_.resize(used + room);
    auto& b = parser_->get().body();
    b.data = body_.data() + used;
    b.size = room;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this(), used, room](beast::error_code ec, size_t) {
                       self->body_.resize(used + room - self->parser_->get().body().size);
                       self->on_body(ec);
                     });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec == beast::error::timeout) return close();
    if (ec) {
      // The body broke off (the client went away, bad chunk framing): the route gets what
      // arrived, and the connection ends with the answer since it is out of step.
      body_failed_ = true;
      close_after_ = true;
      return hand_over();
    }
    if (parser_->is_done() || body_.size() >= MAX_BRIDGE_BODY_BYTES) return hand_over();
    read_body();
  }

  // The request is complete as far as the route needs it; the bridge thread takes it from
  // here, and the connection does nothing until the answer comes back.
  void hand_over() {
    stream_.expires_never();
    server_.enqueue(shared_from_this());
  }

  void write_answer(std::string answer) {
    answer_ = std::move(answer);
    stream_.expires_after(server_.limits.write);
    asio::async_write(stream_, asio::buffer(answer_),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        self->answer_.clear();
                        self->answer_.shrink_to_fit();
                        if (ec) return self->close();
                        self->after_answer();
                      });
  }

  void after_answer() {
    if (!keep_alive()) return finish();
    if (parser_->is_done()) return next_request();
    stream_.expires_after(server_.limits.body);
    discard_rest();
  }

  // Reads and drops what is left of a body, so that the next request starts in step.
  void discard_rest() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kReadChunk);
    auto& b = parser_->get().body();
    b.data = scratch_.get();
    b.size = kReadChunk;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) return self->close();
                       self->discarded_ += kReadChunk - self->parser_->get().body().size;
                       if (self->parser_->is_done()) {
                         self->scratch_.reset();
                         return self->next_request();
                       }
                       if (self->discarded_ > kMaxDiscardBytes) return self->finish();
                       self->discard_rest();
                     });
  }

  // A request that cannot be parsed gets a bad-request answer and the connection ends.
  void refuse() {
    close_after_ = true;
    write_answer(
        encode_response(bridge_response(400, R"({"error":"BadRequest"})"), 11, false, false));
  }

  // Ends the connection after its last answer: the sending side first, then whatever the
  // client still sends is read and dropped until it closes its side (within the write time).
  // Closing a socket with unread bytes would reset the connection, and the reset can destroy
  // the answer before the client has read it.
  void finish() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    buffer_.clear();
    discarded_ = 0;
    stream_.expires_after(server_.limits.write);
    linger();
  }

  void linger() {
    if (!scratch_) scratch_ = std::make_unique<char[]>(kReadChunk);
    stream_.async_read_some(asio::buffer(scratch_.get(), kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->discarded_ += n;
                              if (ec || self->discarded_ > kMaxDiscardBytes) return self->close();
                              self->linger();
                            });
  }

  void close() {
    stream_.expires_never();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

  RequestSink& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  std::string body_;
  bool body_failed_ = false;
  bool close_after_ = false;
  uint64_t discarded_ = 0;
  std::unique_ptr<char[]> scratch_;
  std::string answer_;
};

}  // namespace

void BridgeServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors (or another passing failure): the connections wait in the
      // backlog until some are closed.
      accept_pause.expires_after(std::chrono::milliseconds(50));
      accept_pause.async_wait([this](beast::error_code e) {
        if (!e) accept();
      });
      return;
    }
    if (open_connections.load() >= limits.max_connections) {
      beast::error_code ignored;
      socket.close(ignored);
    } else {
      std::make_shared<Connection>(*this, std::move(socket))->start();
    }
    accept();
  });
}

void BridgeServer::Impl::enqueue(std::shared_ptr<Connection> connection) {
  {
    std::lock_guard<std::mutex> lock(mu);
    requests.push_back(std::move(connection));
  }
  ready.notify_one();
}

void BridgeServer::Impl::serve_requests() {
  for (;;) {
    std::shared_ptr<Connection> next;
    {
      std::unique_lock<std::mutex> lock(mu);
      ready.wait(lock, [&] { return stop_requested || !requests.empty(); });
      if (stop_requested) return;
      next = std::move(requests.front());
      requests.pop_front();
    }
    answer(*next);
  }
}

void BridgeServer::Impl::answer(Connection& connection) {
  const auto& req = connection.request().get();
  BridgeRequest request;
  request.method = std::string(req.method_string());
  request.target = std::string(req.target());
  request.headers.reserve(static_cast<size_t>(std::distance(req.begin(), req.end())));
  for (const auto& field : req) {
    request.headers.emplace_back(
        std::string(field.name_string()),
        std::string(text::trim(std::string_view(field.value().data(), field.value().size()))));
  }
  request.read_body = [&connection](size_t limit) { return connection.body(limit); };
  BridgeReply reply = handle_bridge_request(request, *store, *watcher, *state, *app);
  const bool head = req.method() == http::verb::head;
  connection.send(encode_response(bridge_response(reply.status, std::move(reply.body)),
                                  req.version(), connection.keep_alive(), head));
}

BridgeServer::BridgeServer(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                           std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state,
                           BridgeLimits limits)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->app = std::move(app);
  impl_->store = std::move(store);
  impl_->watcher = std::move(watcher);
  impl_->state = std::move(state);
}

BridgeServer::~BridgeServer() {
  stop();
  if (impl_->io_thread.joinable()) impl_->io_thread.join();
}

Result<uint16_t> BridgeServer::bind(uint16_t port) {
  beast::error_code ec;
  tcp::endpoint endpoint(asio::ip::make_address_v4(kHost), port);
  tcp::acceptor& acceptor = impl_->acceptor;
  acceptor.open(endpoint.protocol(), ec);
  // Only SO_REUSEADDR: another program must not be able to bind the same port beside us.
  if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kListenBacklog, ec);
  tcp::endpoint local;
  if (!ec) local = acceptor.local_endpoint(ec);
  if (ec) {
    beast::error_code ignored;
    acceptor.close(ignored);
    return err(errno_text(ec.value()));
  }
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->bound = true;
  return local.port();
}

void BridgeServer::run() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    if (!impl_->bound || impl_->stop_requested || impl_->serving) return;
    impl_->serving = true;
    impl_->accept();
    impl_->io_thread = std::thread([this] { impl_->io.run(); });
  }
  impl_->serve_requests();
  impl_->io.stop();
  impl_->io_thread.join();
}

void BridgeServer::stop() {
  {
    std::lock_guard<std::mutex> lock(impl_->mu);
    impl_->stop_requested = true;
  }
  impl_->ready.notify_all();
  impl_->io.stop();
}

void serve_bridge(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state) {
  const uint16_t port = state->port;
  const std::string address = std::string(kHost) + ":" + std::to_string(port);
  // Every open connection holds a descriptor; the usual soft limit of 1024 is too few to
  // keep a thousand of them besides the rest of the program.
  raise_open_file_limit();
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
