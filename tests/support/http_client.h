// A plain HTTP/1.1 client over raw loopback sockets, for tests that must see the bytes of
// the exchange: the request is sent exactly as given, and the reply keeps its headers in the
// order received. One Connection is used from one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace corvane::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
  int status = 0;
  HttpHeaders headers;  // in the order received, values without surrounding spaces
  std::string body;
  // The value of the first header named `name` (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
};

// The bytes of a request: the request line, Host, `headers`, a Content-Length when `body`
// is given, then the body.
std::string http_request(const std::string& method, const std::string& target,
                         const HttpHeaders& headers = {},
                         const std::optional<std::string>& body = std::nullopt);

// One TCP connection to 127.0.0.1:`port`; reads wait at most 30 s.
class HttpConnection {
 public:
  explicit HttpConnection(uint16_t port);
  ~HttpConnection();
  HttpConnection(const HttpConnection&) = delete;
  HttpConnection& operator=(const HttpConnection&) = delete;

  bool connected() const { return fd_ >= 0; }
  bool send(std::string_view bytes);
  // Sends as much of `bytes` as the socket takes without waiting; the count sent, or nullopt
  // when the connection has ended.
  std::optional<size_t> send_some(std::string_view bytes);
  // Reads one reply; its body by Content-Length (none for a HEAD request or a 204 or 1xx
  // status). nullopt when the connection ends or times out first.
  std::optional<HttpReply> read_reply(bool head_request = false);
  // True when the peer has closed the connection (a read returns end of file or an error)
  // within `ms` milliseconds, with no bytes arriving before that.
  bool closed_within(int ms);
  void close();
  // Ends the connection with a reset (SO_LINGER 0), as a client that goes away abruptly.
  void reset();

 private:
  int fd_ = -1;
  std::string pending_;  // bytes received past the last reply
};

// Connections that have each sent a request head and then send the same `body` as fast as
// the peer takes it, never waiting on one of them: clients that hold bodies, or hold back
// their last bytes. Used from one thread.
class BodySenders {
 public:
  BodySenders(uint16_t port, const std::vector<std::string>& heads, std::string body);
  // One pass over the connections; false when none of them took a byte.
  bool pump_once();
  // Passes until every connection has sent the whole body or ended, or `ms` have passed.
  void pump(int ms);
  // Connections that sent the whole body and had not ended when last written to.
  size_t complete() const;
  // Connections that the peer has not closed (a close shows only to a read).
  size_t open() const;
  void reset_all();
  void close_all();

 private:
  struct Sender {
    std::unique_ptr<HttpConnection> conn;
    size_t sent = 0;
  };
  std::string body_;
  std::vector<Sender> senders_;
};

// Sends `request` on a new connection and reads one reply.
std::optional<HttpReply> http_exchange(uint16_t port, const std::string& request,
                                       bool head_request = false);

}  // namespace corvane::testing
