#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "common/fatal.h"
#include "common/json.h"
#include "watcher/probes/probes.h"

namespace corvane::probes {

namespace {

// Answers larger than this are not an active-window record.
constexpr size_t kMaxAnswerBytes = 1 << 20;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

using Clock = std::chrono::steady_clock;

// Waits until `fd` is ready for `events` or the deadline passes.
Result<void> wait_for(int fd, short events, Clock::time_point deadline) {
  while (true) {
    const int left = remaining_ms(deadline);
    if (left == 0) return err("timed out");
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, left);
    if (n > 0) return {};
    if (n < 0 && errno != EINTR) return err(errno_text(errno));
  }
}

Result<int16_t> read_i16(const json::Value* v, std::string_view what) {
  if (v == nullptr) return err(std::string("missing field `") + std::string(what) + "`");
  auto i = json::read_i64(*v);
  if (!i.ok()) return err(i.error());
  if (*i < std::numeric_limits<int16_t>::min() || *i > std::numeric_limits<int16_t>::max()) {
    return err("invalid value: integer `" + std::to_string(*i) + "`, expected i16");
  }
  return static_cast<int16_t>(*i);
}

Result<std::pair<int16_t, int16_t>> read_pair(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (v == nullptr) return err(std::string("missing field `") + std::string(name) + "`");
  if (!v->is_array() || v->items().size() != 2) {
    return err(std::string("invalid field `") + std::string(name) + "`, expected two numbers");
  }
  auto a = read_i16(&v->items()[0], name);
  if (!a.ok()) return err(a.error());
  auto b = read_i16(&v->items()[1], name);
  if (!b.ok()) return err(b.error());
  return std::make_pair(*a, *b);
}

Result<std::string> string_member(const json::Value& obj, std::string_view name) {
  const json::Value* v = obj.find(name);
  if (v == nullptr) return err(std::string("missing field `") + std::string(name) + "`");
  return json::read_string(*v);
}

}  // namespace

std::optional<std::filesystem::path> hyprland_socket_path(
    const std::optional<std::string>& xdg_runtime_dir, std::string_view signature,
    const std::filesystem::path& tmp_dir) {
  // The signature names one folder; anything that would lead elsewhere is refused.
  if (signature.empty() || signature == "." || signature == ".." ||
      signature.find('/') != std::string_view::npos ||
      signature.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  std::vector<std::filesystem::path> candidates;
  if (xdg_runtime_dir && !xdg_runtime_dir->empty()) {
    candidates.push_back(std::filesystem::path(*xdg_runtime_dir) / "hypr" / std::string(signature) /
                         ".socket.sock");
  }
  candidates.push_back(tmp_dir / "hypr" / std::string(signature) / ".socket.sock");
  for (const auto& p : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(p, ec)) return p;
  }
  return std::nullopt;
}

Result<ActiveWindow> parse_hyprland_active_window(std::string_view text) {
  auto parsed = json::parse(text);
  if (!parsed.ok()) return err(parsed.error());
  const json::Value& obj = *parsed;
  if (!obj.is_object()) return err(json::invalid_type(obj, "a map"));
  if (obj.members().empty()) return err("no active client");

  ActiveWindow w;
  auto cls = string_member(obj, "class");
  if (!cls.ok()) return err(cls.error());
  auto title = string_member(obj, "title");
  if (!title.ok()) return err(title.error());
  auto address = string_member(obj, "address");
  if (!address.ok()) return err(address.error());
  const json::Value* pid_v = obj.find("pid");
  if (pid_v == nullptr) return err("missing field `pid`");
  auto pid = json::read_i64(*pid_v);
  if (!pid.ok()) return err(pid.error());
  if (*pid < 0) return err("negative pid");
  if (*pid > std::numeric_limits<uint32_t>::max()) return err("pid out of range");
  auto at = read_pair(obj, "at");
  if (!at.ok()) return err(at.error());
  auto size = read_pair(obj, "size");
  if (!size.ok()) return err(size.error());

  w.class_name = std::move(cls).value();
  w.title = std::move(title).value();
  w.window_id = std::move(address).value();
  w.pid = static_cast<uint32_t>(*pid);
  w.x = at->first;
  w.y = at->second;
  w.width = size->first;
  w.height = size->second;
  return w;
}

Result<std::string> hyprland_request(const std::filesystem::path& socket_path,
                                     std::string_view request, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = socket_path.native();
  if (p.size() >= sizeof addr.sun_path) return err("socket path too long");
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);

  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.get() < 0) return err(errno_text(errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return err(errno_text(errno));
    if (auto r = wait_for(fd.get(), POLLOUT, deadline); !r.ok()) return err(r.error());
    int so_error = 0;
    socklen_t len = sizeof so_error;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &so_error, &len);
    if (so_error != 0) return err(errno_text(so_error));
  }

  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n >= 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return err(errno_text(errno));
    if (auto r = wait_for(fd.get(), POLLOUT, deadline); !r.ok()) return err(r.error());
  }

  // The compositor answers and closes the connection.
  std::string answer;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n > 0) {
      answer.append(buf, static_cast<size_t>(n));
      if (answer.size() > kMaxAnswerBytes) return err("answer too long");
      continue;
    }
    if (n == 0) return answer;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return err(errno_text(errno));
    if (auto r = wait_for(fd.get(), POLLIN, deadline); !r.ok()) return err(r.error());
  }
}

Result<ActiveWindow> hyprland_active_window(const std::optional<std::string>& xdg_runtime_dir,
                                            std::string_view signature,
                                            const std::filesystem::path& tmp_dir) {
  auto socket = hyprland_socket_path(xdg_runtime_dir, signature, tmp_dir);
  if (!socket) return err("no Hyprland socket");
  auto answer = hyprland_request(*socket, "j/activewindow");
  if (!answer.ok()) return err(answer.error());
  auto w = parse_hyprland_active_window(*answer);
  if (!w.ok()) return w;
  w->exe_path = exe_link(w->pid);
  return w;
}

}  // namespace corvane::probes
