#include <malloc.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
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
#include <list>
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
constexpr size_t kBodyReadSize = 32768;
// What the bodies being read, and those read and not yet answered, hold together, over all
// connections: 32 bodies of the largest size.
constexpr size_t kBodyBudget = 32 * MAX_BRIDGE_BODY_BYTES;
// After a request with a body of this size the bridge thread hands freed memory back to the
// system (the allocator keeps it otherwise).
constexpr size_t kTrimAfterBytes = 64 * 1024;
constexpr size_t kTrimAfterConnections = 256;
// Holds a burst of connections that arrive faster than they are accepted (the system caps it
// at net.core.somaxconn).
constexpr int kListenBacklog = 4096;
// The most connections taken from the backlog in one turn of the I/O thread.
constexpr int kAcceptBurst = 256;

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

// True when the client of `fd` has closed its side or reset the connection: nothing it
// sent is still waited for by anyone.
bool peer_gone(int fd) {
  tcp_info info{};
  socklen_t len = sizeof(info);
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return true;
  return info.tcpi_state != TCP_ESTABLISHED;
}

// The bytes of one request body, in pages of their own that go back to the system when the
// buffer is released; the allocator would keep a freed half megabyte for itself.
class BodyBuffer {
 public:
  BodyBuffer() = default;
  ~BodyBuffer() { release(); }
  BodyBuffer(const BodyBuffer&) = delete;
  BodyBuffer& operator=(const BodyBuffer&) = delete;

  // Room for `capacity` bytes; false when the system has no pages for it.
  bool allocate(size_t capacity) {
    release();
    if (capacity == 0) return true;
    void* p = mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    data_ = static_cast<char*>(p);
    capacity_ = capacity;
    return true;
  }
  void release() {
    if (data_) munmap(data_, capacity_);
    data_ = nullptr;
    capacity_ = 0;
    size_ = 0;
  }
  char* data() { return data_; }
  std::string_view view() const { return {data_, size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void set_size(size_t n) { size_ = n; }

 private:
  char* data_ = nullptr;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

class Connection;

// What a connection needs of its server, all of it used on the I/O thread only: the count
// of open connections, the lists by which connections are evicted, the body budget, a
// scratch buffer for bytes that are dropped, and the hand-over of a request to the bridge.
class RequestSink {
 public:
  using List = std::list<Connection*>;

  virtual void enqueue(std::shared_ptr<Connection> connection) = 0;

  // Takes `bytes` of the body budget for `c`, evicting the connections whose body reads
  // have made no progress for the longest time while the budget is short. When every byte
  // of it is held by requests already complete, `c` waits in line and its grant() is called
  // once enough comes back.
  void acquire(Connection& c, size_t bytes);
  void give_back(size_t bytes);

  BridgeLimits limits;
  std::atomic<size_t> open_connections{0};
  // Connections ended since the allocator was last asked to give freed memory back.
  std::atomic<size_t> ended_since_trim{0};
  // Connections that wait for their client (for a request, the rest of a body, or its
  // close), the longest waiting first; the first is closed to make room at the cap.
  List waiting;
  // Connections reading a body within the budget, the one without progress longest first.
  List readers;
  // Connections waiting for budget, in the order they asked.
  List budget_line;
  size_t budget_used = 0;
  bool serving_line = false;
  // Dropped body bytes land here; every read happens on the one I/O thread.
  std::unique_ptr<char[]> scratch = std::make_unique<char[]>(kReadChunk);

 protected:
  ~RequestSink() = default;
  virtual void post_line_service() = 0;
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

  // The I/O context is declared after RequestSink's counter and lists, and the queue after
  // it: the connections that its handlers or the queue still own leave them as these go.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer accept_pause{io};
  asio::steady_timer trim_timer{io};
  std::thread io_thread;

  std::mutex mu;
  std::condition_variable ready;
  std::deque<std::shared_ptr<Connection>> requests;
  bool bound = false;
  bool stop_requested = false;
  bool serving = false;

  void accept();
  // Once a second: when many connections have ended, the memory they freed goes back to
  // the system (the allocator would keep it for the next ones).
  void trim_after_bursts();
  // Opens a connection for an accepted socket, at the cap in the place of another.
  void admit(tcp::socket socket);
  // Hands a request whose header (and, once the bridge has asked for it, its body up to the
  // limit) has been read to the bridge thread. Called on the I/O thread.
  void enqueue(std::shared_ptr<Connection> connection) override;
  void post_line_service() override;
  // The bridge thread's loop: one request at a time, in the order they became ready.
  void serve_requests();
  void answer(Connection& connection);
};

namespace {

// One client connection, driven on the I/O thread. While a request of it waits for the
// bridge thread, the I/O thread leaves it alone and its timer is off; the bridge thread
// reads the request and posts back either the answer or the wish to have the body first.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(RequestSink& server, tcp::socket socket)
      : server_(server),
        stream_(std::move(socket)),
        fd_(stream_.socket().native_handle()),
        // Room for the largest header and some of what follows it.
        buffer_(2 * size_t{server.limits.max_header_bytes} + kReadChunk) {
    server_.open_connections.fetch_add(1);
  }
  // Every connection that ends while the server runs has been closed on the I/O thread,
  // which took it out of the lists and gave its budget back, so that its last owner may drop
  // it on any thread; one destroyed with the server only leaves the lists.
  ~Connection() {
    leave_lists();
    server_.open_connections.fetch_sub(1);
    server_.ended_since_trim.fetch_add(1);
  }

  void start() { next_request(); }

  // ---- Read by the bridge thread while the request waits for it ----
  const http::request_parser<http::buffer_body>& request() const { return *parser_; }
  BodyRead body(size_t limit) const {
    std::string_view bytes = body_.view();
    return {bytes.substr(0, std::min(limit, bytes.size())), body_failed_};
  }
  // True when the request has a body that the bridge has not asked for yet.
  bool body_pending() const { return !parser_->is_done() && !body_asked_; }
  bool gone() const { return peer_gone(fd_); }
  // Posts `answer` to the I/O thread, which sends it and goes on with the connection.
  void send(std::string answer) {
    asio::post(stream_.get_executor(),
               [self = shared_from_this(), answer = std::move(answer)]() mutable {
                 self->write_answer(std::move(answer));
               });
  }
  // Posts the reading of the body; the request comes back to the bridge with it.
  void ask_for_body() {
    body_asked_ = true;
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->want_body(); });
  }
  // Posts the end of a connection whose request is not answered.
  void drop() {
    asio::post(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }
  bool keep_alive() const { return !close_after_ && parser_->keep_alive(); }
  // The answer goes out before the body is read: a client that waits for an interim answer
  // may never send it, so the connection cannot go on to a next request.
  void close_after_answer() { close_after_ = true; }
  bool expects_continue() const {
    const auto& req = parser_->get();
    auto expect = req.find(http::field::expect);
    return req.version() >= 11 && expect != req.end() &&
           beast::iequals(expect->value(), "100-continue");
  }

  // Asks again for the budget that want_body() asked for (on the I/O thread).
  void retry_budget() { server_.acquire(*this, wanted_); }

  // Budget of `bytes` granted (on the I/O thread).
  void grant(size_t bytes) {
    // Alive to the end of this call; the reads and writes it starts hold it from there.
    const std::shared_ptr<Connection> kept = std::move(in_line_);
    leave(server_.budget_line, line_pos_);
    if (closed_) return server_.give_back(bytes);
    if (!body_.allocate(bytes)) {
      server_.give_back(bytes);
      return close();
    }
    join(server_.readers, reader_pos_);
    // Larger reads for a large body; the read buffer shrinks again before the next request.
    buffer_.reserve(std::min(bytes, kBodyReadSize));
    if (expects_continue()) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](beast::error_code ec, size_t) {
                          if (ec) return self->close();
                          self->read_body();
                        });
      return;
    }
    read_body();
  }

  // Ends the connection at once, unanswered.
  void close() {
    if (closed_) return;
    closed_ = true;
    // A connection that waited in line may end with this call; nothing touches it after.
    const std::shared_ptr<Connection> kept = std::move(in_line_);
    leave_lists();
    release_body();
    stream_.expires_never();
    beast::error_code ignored;
    stream_.socket().close(ignored);
  }

 private:
  void join(RequestSink::List& list, std::optional<RequestSink::List::iterator>& pos) {
    if (pos) list.erase(*pos);
    pos = list.insert(list.end(), this);
  }
  static void leave(RequestSink::List& list, std::optional<RequestSink::List::iterator>& pos) {
    if (pos) list.erase(*pos);
    pos.reset();
  }
  void leave_lists() {
    leave(server_.waiting, waiting_pos_);
    leave(server_.readers, reader_pos_);
    leave(server_.budget_line, line_pos_);
  }
  void release_body() {
    leave(server_.readers, reader_pos_);
    // A read that completed before a close may still hand its bytes to the parser: it must
    // find no room rather than pages that are gone.
    if (parser_) {
      parser_->get().body().data = nullptr;
      parser_->get().body().size = 0;
    }
    const size_t held = body_.capacity();
    body_.release();
    if (held > 0) server_.give_back(held);
  }

  void next_request() {
    parser_.emplace();
    parser_->header_limit(server_.limits.max_header_bytes);
    // No limit of the parser's own: the route reads up to its limit and the rest is
    // dropped here. (boost::none is no way to say so: the parser compares a length with it.)
    parser_->body_limit(std::numeric_limits<std::uint64_t>::max());
    release_body();
    body_failed_ = false;
    body_asked_ = false;
    discarded_ = 0;
    join(server_.waiting, waiting_pos_);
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
    // Only a plain "chunked" frames a body of unknown length: the parser would take a
    // coding before it ("gzip, chunked") for raw bytes, and with no final "chunked" fall
    // back on Content-Length, which another reader might not.
    auto coding = req.equal_range(http::field::transfer_encoding);
    if (coding.first != coding.second) {
      const std::string_view value =
          text::trim(std::string_view(coding.first->value().data(), coding.first->value().size()));
      if (std::next(coding.first) != coding.second ||
          !beast::iequals(beast::string_view(value.data(), value.size()), "chunked")) {
        return refuse();
      }
    }
    // The bridge decides from the header whether the body is read at all.
    hand_over();
  }

  // The bridge asked for the body (on the I/O thread).
  void want_body() {
    if (closed_) return;
    const auto announced = parser_->content_length();
    const size_t bytes =
        announced ? static_cast<size_t>(std::min<uint64_t>(*announced, MAX_BRIDGE_BODY_BYTES))
                  : MAX_BRIDGE_BODY_BYTES;
    join(server_.waiting, waiting_pos_);
    // The body time runs from here; while the connection waits in line for budget, only the
    // connection cap can end it, and the line moves as the bridge answers.
    stream_.expires_after(server_.limits.body);
    wanted_ = bytes;
    join(server_.budget_line, line_pos_);
    // Nothing else holds the connection while it waits in line: no read or write is pending.
    in_line_ = shared_from_this();
    server_.acquire(*this, bytes);
  }

  // Reads body bytes straight into body_ until the body ends or fills its room.
  void read_body() {
    const size_t used = body_.size();
    auto& b = parser_->get().body();
    b.data = body_.data() + used;
    b.size = body_.capacity() - used;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this(), used](beast::error_code ec, size_t) {
                       if (self->closed_) return;
                       const size_t now = self->body_.capacity() - self->parser_->get().body().size;
                       self->body_.set_size(now);
                       if (now > used) self->join(self->server_.readers, self->reader_pos_);
                       self->on_body(ec);
                     });
  }

  void on_body(beast::error_code ec) {
    if (ec == http::error::need_buffer) ec = {};
    if (ec && ec.category() != http::make_error_code(http::error::bad_target).category()) {
      // Timed out, or the client went away: nobody waits for an answer.
      return close();
    }
    if (ec == http::error::partial_message || ec == http::error::end_of_stream) return close();
    if (ec) {
      // Bad chunk framing: the route gets what arrived, and the connection ends with the
      // answer since it is out of step.
      body_failed_ = true;
      close_after_ = true;
      return hand_over();
    }
    if (parser_->is_done() || body_.size() >= body_.capacity()) return hand_over();
    read_body();
  }

  // The request is complete as far as the bridge needs it; the bridge thread takes it from
  // here, and the connection does nothing until the bridge posts back. A client that has
  // already gone is not handed over.
  void hand_over() {
    stream_.expires_never();
    leave(server_.waiting, waiting_pos_);
    leave(server_.readers, reader_pos_);
    if (peer_gone(fd_)) return close();
    server_.enqueue(shared_from_this());
  }

  void write_answer(std::string answer) {
    if (closed_) return;
    // The bridge is done with the body: its pages and its budget go back now, before the
    // rest of it is dropped.
    release_body();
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
    join(server_.waiting, waiting_pos_);
    stream_.expires_after(server_.limits.body);
    discard_rest();
  }

  // Reads and drops what is left of a body, so that the next request starts in step.
  void discard_rest() {
    auto& b = parser_->get().body();
    b.data = server_.scratch.get();
    b.size = kReadChunk;
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec == http::error::need_buffer) ec = {};
                       if (ec) return self->close();
                       self->discarded_ += kReadChunk - self->parser_->get().body().size;
                       if (self->parser_->is_done()) return self->next_request();
                       if (self->discarded_ > kMaxDiscardBytes) return self->finish();
                       self->discard_rest();
                     });
  }

  // A request that cannot be parsed gets a bad-request answer and the connection ends.
  void refuse() {
    close_after_ = true;
    leave(server_.waiting, waiting_pos_);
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
    buffer_.shrink_to_fit();
    discarded_ = 0;
    join(server_.waiting, waiting_pos_);
    stream_.expires_after(server_.limits.write);
    linger();
  }

  void linger() {
    stream_.async_read_some(asio::buffer(server_.scratch.get(), kReadChunk),
                            [self = shared_from_this()](beast::error_code ec, size_t n) {
                              self->discarded_ += n;
                              if (ec || self->discarded_ > kMaxDiscardBytes) return self->close();
                              self->linger();
                            });
  }

  RequestSink& server_;
  beast::tcp_stream stream_;
  const int fd_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::buffer_body>> parser_;
  BodyBuffer body_;
  bool body_failed_ = false;
  bool body_asked_ = false;
  bool close_after_ = false;
  bool closed_ = false;
  uint64_t discarded_ = 0;
  size_t wanted_ = 0;
  std::string answer_;
  std::optional<RequestSink::List::iterator> waiting_pos_, reader_pos_, line_pos_;
  // The connection itself while it is in the budget line (until grant() or close()).
  std::shared_ptr<Connection> in_line_;
};

void RequestSink::acquire(Connection& c, size_t bytes) {
  while (budget_used + bytes > kBodyBudget && !readers.empty()) readers.front()->close();
  if (budget_used + bytes > kBodyBudget || budget_line.front() != &c) return;  // waits in line
  budget_used += bytes;
  c.grant(bytes);
}

void RequestSink::give_back(size_t bytes) {
  budget_used -= bytes;
  if (!budget_line.empty() && !serving_line) {
    serving_line = true;
    post_line_service();
  }
}

}  // namespace

void BridgeServer::Impl::post_line_service() {
  asio::post(io, [this] {
    serving_line = false;
    while (!budget_line.empty()) {
      // grant() takes the connection out of the line; a size is asked again by want_body
      // only, so the first in line takes what it asked when it fits.
      Connection* first = budget_line.front();
      const size_t before = budget_line.size();
      first->retry_budget();
      if (budget_line.size() == before) break;  // still waiting
    }
  });
}

void BridgeServer::Impl::trim_after_bursts() {
  trim_timer.expires_after(std::chrono::seconds(1));
  trim_timer.async_wait([this](beast::error_code ec) {
    if (ec) return;
    if (ended_since_trim.load() >= kTrimAfterConnections) {
      ended_since_trim.store(0);
      malloc_trim(0);
    }
    trim_after_bursts();
  });
}

void BridgeServer::Impl::admit(tcp::socket socket) {
  bool room = open_connections.load() < limits.max_connections;
  if (!room && !waiting.empty()) {
    // The newcomer takes the place of the connection that has waited longest for its
    // client; requests already complete keep theirs.
    waiting.front()->close();
    room = true;
  }
  if (room) {
    std::make_shared<Connection>(*this, std::move(socket))->start();
  } else {
    beast::error_code ignored;
    socket.close(ignored);
  }
}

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
    admit(std::move(socket));
    // Whatever else waits in the backlog is taken now: one connection per turn of the I/O
    // thread would leave a newcomer behind a burst for as many turns as the burst is long.
    for (int i = 0; i < kAcceptBurst; ++i) {
      tcp::socket next(io);
      acceptor.accept(next, ec);
      if (ec) break;
      admit(std::move(next));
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
    // A client that went away while its request waited here is not routed.
    if (next->gone()) {
      next->drop();
      continue;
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
  const bool body_pending = connection.body_pending();
  if (body_pending) {
    if (bridge_route_reads_body(request, *store, *watcher)) return connection.ask_for_body();
    // Answered from the header: the body is dropped as it arrives, never kept.
    if (connection.expects_continue()) connection.close_after_answer();
    request.read_body = [](size_t) { return BodyRead{{}, true}; };
  } else {
    request.read_body = [&connection](size_t limit) { return connection.body(limit); };
  }
  BridgeReply reply = handle_bridge_request(request, *store, *watcher, *state, *app);
  const bool head = req.method() == http::verb::head;
  // Read before the answer is posted: the I/O thread then releases the body.
  const size_t body_bytes = connection.body(MAX_BRIDGE_BODY_BYTES).bytes.size();
  connection.send(encode_response(bridge_response(reply.status, std::move(reply.body)),
                                  req.version(), connection.keep_alive(), head));
  // The parse of a large body leaves freed memory with the allocator; hand it back.
  if (body_bytes >= kTrimAfterBytes) malloc_trim(0);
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
  // The connections in the budget line hold themselves; with the I/O thread gone they end
  // here.
  while (!impl_->budget_line.empty()) impl_->budget_line.front()->close();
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
  if (!ec) acceptor.non_blocking(true, ec);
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
    impl_->trim_after_bursts();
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

size_t BridgeServer::requests_waiting() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->requests.size();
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
