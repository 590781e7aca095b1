#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <thread>

namespace corvane::testing {

namespace {

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string_view trim_spaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> HttpReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (iequal(n, name)) return v;
  }
  return std::nullopt;
}

std::string http_request(const std::string& method, const std::string& target,
                         const HttpHeaders& headers, const std::optional<std::string>& body) {
  std::string out = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [n, v] : headers) out += n + ": " + v + "\r\n";
  if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
  out += "\r\n";
  if (body) out += *body;
  return out;
}

HttpConnection::HttpConnection(uint16_t port) {
  fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    close();
    return;
  }
  timeval tv{30, 0};
  setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

HttpConnection::~HttpConnection() { close(); }

void HttpConnection::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool HttpConnection::send(std::string_view data) {
  if (fd_ < 0) return false;
  while (!data.empty()) {
    ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::optional<HttpReply> HttpConnection::read_reply(bool head_request) {
  if (fd_ < 0) return std::nullopt;
  std::string& data = pending_;
  char buf[16384];
  auto fill = [&]() {
    ssize_t n = recv(fd_, buf, sizeof(buf), 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
    return true;
  };
  size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) return std::nullopt;
  }
  HttpReply reply;
  std::string_view head(data.data(), head_end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  if (status_line.size() < 12) return std::nullopt;
  reply.status = std::stoi(std::string(status_line.substr(9, 3)));
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    reply.headers.emplace_back(std::string(line.substr(0, colon)),
                               std::string(trim_spaces(line.substr(colon + 1))));
  }
  size_t length = 0;
  const bool bodiless = head_request || reply.status == 204 || reply.status / 100 == 1;
  if (auto cl = reply.header("Content-Length"); cl && !bodiless) length = std::stoul(*cl);
  data.erase(0, head_end + 4);
  while (data.size() < length) {
    if (!fill()) return std::nullopt;
  }
  reply.body = data.substr(0, length);
  data.erase(0, length);
  return reply;
}

std::optional<size_t> HttpConnection::send_some(std::string_view data) {
  if (fd_ < 0) return std::nullopt;
  ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) return static_cast<size_t>(n);
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return 0;
  return std::nullopt;
}

void HttpConnection::reset() {
  if (fd_ < 0) return;
  linger hard{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
  close();
}

bool HttpConnection::closed_within(int ms) {
  if (fd_ < 0) return true;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          until - std::chrono::steady_clock::now())
                          .count();
    if (left < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left));
    if (r == 0) return false;
    if (r < 0) continue;
    char c;
    ssize_t n = recv(fd_, &c, 1, MSG_DONTWAIT);
    if (n > 0) return false;
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) return true;
  }
}

BodySenders::BodySenders(uint16_t port, const std::vector<std::string>& heads, std::string body)
    : body_(std::move(body)) {
  for (const std::string& head : heads) {
    auto c = std::make_unique<HttpConnection>(port);
    if (!c->connected() || !c->send(head)) continue;
    senders_.push_back({std::move(c), 0});
  }
}

bool BodySenders::pump_once() {
  constexpr size_t kStep = 65536;
  bool took = false;
  for (Sender& s : senders_) {
    if (!s.conn || s.sent >= body_.size()) continue;
    auto n = s.conn->send_some(std::string_view(body_).substr(s.sent, kStep));
    if (!n) {
      s.conn.reset();
      continue;
    }
    s.sent += *n;
    took = took || *n > 0;
  }
  return took;
}

void BodySenders::pump(int ms) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) {
    const bool took = pump_once();
    bool done = true;
    for (const Sender& s : senders_) done = done && (!s.conn || s.sent >= body_.size());
    if (done) return;
    if (!took) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

size_t BodySenders::complete() const {
  size_t n = 0;
  for (const Sender& s : senders_) n += s.conn && s.sent == body_.size();
  return n;
}

size_t BodySenders::open() const {
  size_t n = 0;
  for (const Sender& s : senders_) n += s.conn && !s.conn->closed_within(0);
  return n;
}

void BodySenders::reset_all() {
  for (Sender& s : senders_) {
    if (s.conn) s.conn->reset();
  }
  senders_.clear();
}

void BodySenders::close_all() { senders_.clear(); }

std::optional<HttpReply> http_exchange(uint16_t port, const std::string& request,
                                       bool head_request) {
  HttpConnection c(port);
  if (!c.send(request)) return std::nullopt;
  return c.read_reply(head_request);
}

}  // namespace corvane::testing
