#include "harness.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>

namespace corvane::e2e {

namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using testing::read_file;

Desktop::Desktop() : home_(tmp_.path() / "home"), bridge_port_(testing::free_port()) {
  for (const char* d : {"home", "home/.local/share", "config", "cache", "runtime"}) {
    fs::create_directories(tmp_.path() / d);
  }
  fs::permissions(tmp_.path() / "runtime", fs::perms::owner_all);
}

Desktop::~Desktop() { stop(); }

testing::Process::Env Desktop::env() const {
  return {
      {"DISPLAY", xvfb_.display()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
      {"HOME", home_.string()},
      {"XDG_DATA_HOME", (home_ / ".local/share").string()},
      {"XDG_CONFIG_HOME", (tmp_.path() / "config").string()},
      {"XDG_CACHE_HOME", (tmp_.path() / "cache").string()},
      {"XDG_RUNTIME_DIR", (tmp_.path() / "runtime").string()},
      {"CORVANE_BRIDGE_PORT", std::to_string(bridge_port_)},
      {"CORVANE_APP_URL", std::nullopt},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt},
      // WebKit under Xvfb, often as root in a container: no GPU compositing, no sandbox.
      {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1"},
      {"LIBGL_ALWAYS_SOFTWARE", "1"},
      {"NO_AT_BRIDGE", "1"},
      {"GTK_A11Y", "none"},
      {"GDK_BACKEND", "x11"},
      {"TZ", "UTC"},
  };
}

void Desktop::start(const testing::Process::Env& extra) {
  testing::Process::Env e = env();
  for (const auto& [k, v] : extra) e[k] = v;
  ++runs_;
  process_ = std::make_unique<testing::Process>(
      std::vector<std::string>{(testing::build_dir() / "corvane-desktop").string()}, e,
      tmp_.path() / ("stdout" + std::to_string(runs_)),
      tmp_.path() / ("stderr" + std::to_string(runs_)));
}

void Desktop::stop() {
  if (process_) {
    process_->stop();
    process_.reset();
  }
}

namespace {

// A "<field>: <n> kB" line of /proc/<pid>/status.
std::optional<long> status_kib(pid_t pid, std::string_view field) {
  std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    if (line.size() > field.size() && line.compare(0, field.size(), field) == 0 &&
        line[field.size()] == ':') {
      return std::atol(line.c_str() + field.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<long> Desktop::resident_kib() const {
  return process_ ? status_kib(process_->pid(), "VmRSS") : std::nullopt;
}

std::optional<long> Desktop::peak_resident_kib() const {
  return process_ ? status_kib(process_->pid(), "VmHWM") : std::nullopt;
}

bool Desktop::reset_peak() const {
  if (!process_) return false;
  // Writing 5 to clear_refs sets the peak back to the resident memory of now.
  std::ofstream out("/proc/" + std::to_string(process_->pid()) + "/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

fs::path Desktop::data_dir() const { return home_ / ".local/share/dev.corvane.desktop"; }

std::string Desktop::stdout_text() const {
  return read_file(tmp_.path() / ("stdout" + std::to_string(runs_)));
}
std::string Desktop::stderr_text() const {
  return read_file(tmp_.path() / ("stderr" + std::to_string(runs_)));
}

std::string Desktop::sh(const std::string& command) const {
  std::string line = "DISPLAY=" + xvfb_.display() + " " + command + " 2>/dev/null";
  FILE* p = popen(line.c_str(), "r");
  if (p == nullptr) return "";
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

std::optional<unsigned long> Desktop::find_window(const std::string& title,
                                                  std::chrono::milliseconds limit) {
  std::optional<unsigned long> found;
  testing::eventually(
      [&] {
        std::string out = sh("xdotool search --onlyvisible --name '^" + title + "$'");
        if (out.empty()) return false;
        found = std::stoul(out);
        return true;
      },
      limit);
  return found;
}

std::optional<int> Desktop::launch_again(const std::vector<std::string>& args,
                                         std::chrono::milliseconds limit) const {
  std::vector<std::string> argv{(testing::build_dir() / "corvane-desktop").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  testing::Process later(argv, env());
  return later.wait(limit);
}

std::optional<testing::HttpReply> Desktop::bridge(const std::string& method,
                                                  const std::string& target,
                                                  const std::optional<std::string>& body) const {
  testing::HttpHeaders headers;
  if (body) headers.emplace_back("Content-Type", "application/json");
  return testing::http_exchange(static_cast<uint16_t>(bridge_port_),
                                testing::http_request(method, target, headers, body));
}

// The server runs one I/O thread; each connection reads a request, answers it and reads the
// next while the client keeps it open.
struct WebServer::Impl {
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
};

namespace {

class WebConnection : public std::enable_shared_from_this<WebConnection> {
 public:
  using Respond = std::function<std::pair<int, std::optional<std::string>>(
      const std::string&, const std::string&, std::string)>;
  WebConnection(tcp::socket socket, Respond respond)
      : stream_(std::move(socket)), respond_(std::move(respond)) {}

  void read() {
    request_ = {};
    stream_.expires_after(60s);
    http::async_read(stream_, buffer_, request_,
                     [self = shared_from_this()](beast::error_code ec, size_t) {
                       if (ec) return;
                       self->answer();
                     });
  }

 private:
  void answer() {
    std::string target(request_.target());
    const std::string path = target.substr(0, target.find('?'));
    const std::string method(request_.method_string());
    auto [status, html] = respond_(method, path, std::move(request_.body()));
    response_ = {};
    response_.version(11);
    response_.result(static_cast<unsigned>(status));
    if (html) {
      response_.set(http::field::cache_control, "no-store");
      response_.set(http::field::content_type, "text/html");
      response_.body() = std::move(*html);
    }
    response_.keep_alive(request_.keep_alive());
    response_.prepare_payload();
    if (request_.method() == http::verb::head) response_.body().clear();
    stream_.expires_after(60s);
    http::async_write(stream_, response_,
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec || !self->response_.keep_alive()) {
                          beast::error_code ignored;
                          self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          return;
                        }
                        self->read();
                      });
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> request_;
  http::response<http::string_body> response_;
  Respond respond_;
};

void accept_next(tcp::acceptor& acceptor, const WebConnection::Respond& respond) {
  acceptor.async_accept([&acceptor, respond](beast::error_code ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted) return;
    if (!ec) std::make_shared<WebConnection>(std::move(socket), respond)->read();
    accept_next(acceptor, respond);
  });
}

}  // namespace

WebServer::WebServer(int port) : impl_(std::make_unique<Impl>()) {
  tcp::acceptor& acceptor = impl_->acceptor;
  // Without SO_REUSEPORT: a second server on the same port would otherwise share the
  // connections with this one. A fixed port still held by another test is waited for.
  auto bind = [&](int p) {
    beast::error_code ec;
    if (acceptor.is_open()) acceptor.close(ec);
    tcp::endpoint endpoint(asio::ip::make_address_v4("127.0.0.1"), static_cast<uint16_t>(p));
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor.bind(endpoint, ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
  };
  if (port == 0) {
    if (!bind(0)) throw std::runtime_error("cannot bind a web server");
  } else if (!testing::eventually([&] { return bind(port); }, 300s)) {
    throw std::runtime_error("port " + std::to_string(port) + " stays in use");
  }
  port_ = acceptor.local_endpoint().port();
  accept_next(acceptor,
              [this](const std::string& method, const std::string& path, std::string body) {
                return respond(method, path, std::move(body));
              });
  thread_ = std::thread([this] { impl_->io.run(); });
}

WebServer::~WebServer() {
  impl_->io.stop();
  thread_.join();
}

std::pair<int, std::optional<std::string>> WebServer::respond(const std::string& method,
                                                              const std::string& path,
                                                              std::string body) {
  std::lock_guard<std::mutex> lock(mu_);
  if (method == "POST" && path.rfind("/report", 0) == 0) {
    reports_.emplace_back(path, std::move(body));
    return {204, std::nullopt};
  }
  if (method == "GET" || method == "HEAD") {
    for (auto it = pages_.begin(); it != pages_.end(); ++it) {
      if (it->first != path) continue;
      hits_.push_back(path);
      return {it->second.status, it->second.html};
    }
  }
  return {404, std::nullopt};
}

void WebServer::page(const std::string& path, const std::string& html, int status) {
  std::lock_guard<std::mutex> lock(mu_);
  pages_.emplace_back(path, Page{html, status});
}

std::vector<std::string> WebServer::reports(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& [p, body] : reports_) {
    if (p == path) out.push_back(body);
  }
  return out;
}

std::optional<std::string> WebServer::wait_report(const std::string& path,
                                                  std::chrono::milliseconds limit) {
  std::optional<std::string> out;
  testing::eventually(
      [&] {
        auto r = reports(path);
        if (r.empty()) return false;
        out = r.front();
        return true;
      },
      limit);
  return out;
}

int WebServer::hits(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& p : hits_) n += p == path;
  return n;
}

namespace {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::optional<WindowGeometry> window_geometry(const std::string& display, unsigned long window) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return std::nullopt;
  XSetErrorHandler(ignore_x_errors);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d.get(), window, &a)) return std::nullopt;
  return WindowGeometry{a.width, a.height, a.map_state == IsViewable};
}

bool window_hidden(const std::string& display, unsigned long window) {
  auto g = window_geometry(display, window);
  return g && !g->mapped;
}

bool request_close(const std::string& display, unsigned long window) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d.get(), "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d.get(), "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  bool ok = XSendEvent(d.get(), window, False, NoEventMask, &ev) != 0;
  XFlush(d.get());
  return ok;
}

std::optional<long> pixels_unlike(const std::string& display, unsigned long window,
                                  unsigned background) {
  DisplayPtr d(XOpenDisplay(display.c_str()));
  if (!d) return std::nullopt;
  XSetErrorHandler(ignore_x_errors);
  XWindowAttributes a;
  if (!XGetWindowAttributes(d.get(), window, &a) || a.map_state != IsViewable) return std::nullopt;
  XImage* img = XGetImage(d.get(), window, 0, 0, a.width, a.height, AllPlanes, ZPixmap);
  if (img == nullptr) return std::nullopt;
  const int br = (background >> 16) & 255, bg = (background >> 8) & 255, bb = background & 255;
  long count = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      unsigned long p = XGetPixel(img, x, y);
      int r = (p >> 16) & 255, g = (p >> 8) & 255, b = p & 255;
      if (std::abs(r - br) + std::abs(g - bg) + std::abs(b - bb) > 60) ++count;
    }
  }
  XDestroyImage(img);
  return count;
}

}  // namespace corvane::e2e

namespace corvane::e2e {

FocusedWindows::FocusedWindows(const std::string& display)
    : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) throw std::runtime_error("cannot open display " + display);
}

FocusedWindows::~FocusedWindows() { XCloseDisplay(static_cast<Display*>(display_)); }

void FocusedWindows::focus_new(const std::string& app, const std::string& title) {
  Display* d = static_cast<Display*>(display_);
  Window root = DefaultRootWindow(d);
  Window w = XCreateSimpleWindow(d, root, 10, 10, 200, 100, 0, 0, 0);
  std::string instance = app;
  XClassHint hint{instance.data(), instance.data()};
  XSetClassHint(d, w, &hint);
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), utf8, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(title.data()),
                  static_cast<int>(title.size()));
  XMapWindow(d, w);
  long id = static_cast<long>(w);
  XChangeProperty(d, root, XInternAtom(d, "_NET_ACTIVE_WINDOW", False), XA_WINDOW, 32,
                  PropModeReplace, reinterpret_cast<unsigned char*>(&id), 1);
  XFlush(d);
}

}  // namespace corvane::e2e

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace corvane::e2e {

ResettingServer::ResettingServer() {
  fd_ = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      listen(fd_, 16) != 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] {
    while (true) {
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;  // shut down
      {
        std::lock_guard<std::mutex> lock(mu_);
        times_.push_back(std::chrono::steady_clock::now());
      }
      linger l{1, 0};  // close with a reset
      setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof(l));
      close(c);
    }
  });
}

ResettingServer::~ResettingServer() {
  shutdown(fd_, SHUT_RDWR);
  thread_.join();
  close(fd_);
}

std::vector<std::chrono::steady_clock::time_point> ResettingServer::attempts(
    std::chrono::milliseconds merge) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::chrono::steady_clock::time_point> out;
  for (auto t : times_) {
    if (out.empty() || t - out.back() >= merge) out.push_back(t);
  }
  return out;
}

}  // namespace corvane::e2e
