#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>
#include <wayland-client.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "common/fatal.h"
#include "ext-idle-notify-v1-client-protocol.h"
#include "watcher/probes/probes.h"

namespace corvane::probes {

namespace {

using Clock = std::chrono::steady_clock;

// Boot time counts a suspend, so a user who closed the lid is away after it.
int64_t boot_ms() {
  timespec ts{};
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Reads and dispatches events until `done` is set or the deadline passes; false on a time-out
// or a broken connection.
bool dispatch_until(wl_display* d, const bool& done, Clock::time_point deadline) {
  while (!done) {
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) return false;
      if (done) return true;
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      return false;
    }
    pollfd p{wl_display_get_fd(d), POLLIN, 0};
    int r = ::poll(&p, 1, remaining_ms(deadline));
    if (r <= 0) {
      wl_display_cancel_read(d);
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    if (wl_display_read_events(d) < 0) return false;
    if (wl_display_dispatch_pending(d) < 0) return false;
  }
  return true;
}

void on_sync_done(void* data, wl_callback*, uint32_t) { *static_cast<bool*>(data) = true; }
const wl_callback_listener kSyncListener{on_sync_done};

// A round trip: every request sent so far has been handled and its events dispatched.
bool roundtrip(wl_display* d, Clock::time_point deadline) {
  bool done = false;
  wl_callback* cb = wl_display_sync(d);
  if (cb == nullptr) return false;
  wl_callback_add_listener(cb, &kSyncListener, &done);
  bool ok = dispatch_until(d, done, deadline);
  wl_callback_destroy(cb);
  return ok && wl_display_get_error(d) == 0;
}

}  // namespace

std::optional<std::filesystem::path> wayland_socket_path(const ProbeEnv& env) {
  if (!env.wayland_display) return std::nullopt;
  std::filesystem::path name(*env.wayland_display);
  if (name.is_absolute()) return name;
  if (!env.xdg_runtime_dir || env.xdg_runtime_dir->empty()) return std::nullopt;
  return std::filesystem::path(*env.xdg_runtime_dir) / name;
}

struct WaylandIdleMonitor::Impl {
  wl_display* display = nullptr;
  wl_registry* registry = nullptr;
  wl_seat* seat = nullptr;
  ext_idle_notifier_v1* notifier = nullptr;
  ext_idle_notification_v1* notification = nullptr;
  int wake_fd = -1;
  std::thread reader;
  // Boot-time milliseconds at which the seat became idle; -1 while the user is active.
  std::atomic<int64_t> idle_since{-1};
  std::atomic<bool> alive{true};

  ~Impl() {
    if (reader.joinable()) {
      uint64_t one = 1;
      (void)!::write(wake_fd, &one, sizeof one);
      reader.join();
    }
    if (notification != nullptr) ext_idle_notification_v1_destroy(notification);
    if (notifier != nullptr) ext_idle_notifier_v1_destroy(notifier);
    if (seat != nullptr) wl_seat_destroy(seat);
    if (registry != nullptr) wl_registry_destroy(registry);
    if (display != nullptr) {
      wl_display_flush(display);
      wl_display_disconnect(display);
    }
    if (wake_fd >= 0) ::close(wake_fd);
  }

  static void on_global(void* data, wl_registry* registry, uint32_t name, const char* interface,
                        uint32_t) {
    auto* self = static_cast<Impl*>(data);
    if (std::strcmp(interface, wl_seat_interface.name) == 0 && self->seat == nullptr) {
      self->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 1));
    } else if (std::strcmp(interface, ext_idle_notifier_v1_interface.name) == 0 &&
               self->notifier == nullptr) {
      self->notifier = static_cast<ext_idle_notifier_v1*>(
          wl_registry_bind(registry, name, &ext_idle_notifier_v1_interface, 1));
    }
  }
  static void on_global_remove(void*, wl_registry*, uint32_t) {}

  // The notification fires kWaylandIdleResolution after the last input, so idleness began
  // that long before the event.
  static void on_idled(void* data, ext_idle_notification_v1*) {
    static_cast<Impl*>(data)->idle_since.store(boot_ms() - kWaylandIdleResolution.count());
  }
  static void on_resumed(void* data, ext_idle_notification_v1*) {
    static_cast<Impl*>(data)->idle_since.store(-1);
  }

  void read_events() {
    wl_display* d = display;
    while (true) {
      while (wl_display_prepare_read(d) != 0) {
        if (wl_display_dispatch_pending(d) < 0) return lost();
      }
      wl_display_flush(d);
      pollfd fds[2] = {{wl_display_get_fd(d), POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0) {
        wl_display_cancel_read(d);
        if (errno == EINTR) continue;
        return lost();
      }
      if (fds[1].revents != 0) {
        wl_display_cancel_read(d);
        return;
      }
      if (fds[0].revents != 0) {
        if (wl_display_read_events(d) < 0) return lost();
      } else {
        wl_display_cancel_read(d);
      }
      if (wl_display_dispatch_pending(d) < 0) return lost();
    }
  }
  void lost() { alive.store(false); }
};

namespace {

const wl_registry_listener kRegistryListener{WaylandIdleMonitor::Impl::on_global,
                                             WaylandIdleMonitor::Impl::on_global_remove};
const ext_idle_notification_v1_listener kNotificationListener{WaylandIdleMonitor::Impl::on_idled,
                                                              WaylandIdleMonitor::Impl::on_resumed};

}  // namespace

WaylandIdleMonitor::WaylandIdleMonitor(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WaylandIdleMonitor::~WaylandIdleMonitor() = default;

Result<std::unique_ptr<WaylandIdleMonitor>> WaylandIdleMonitor::connect(
    const std::filesystem::path& socket, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.native().size() >= sizeof addr.sun_path) return err("Wayland socket path too long");
  std::memcpy(addr.sun_path, socket.c_str(), socket.native().size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return err("Wayland socket: " + errno_text(errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::string why = errno_text(errno);
    ::close(fd);
    return err("Wayland connect: " + why);
  }
  auto impl = std::make_unique<Impl>();
  // The display owns the socket from here on, also when it fails.
  impl->display = wl_display_connect_to_fd(fd);
  if (impl->display == nullptr) return err("Wayland connect: display setup failed");
  impl->wake_fd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->wake_fd < 0) return err("eventfd: " + errno_text(errno));

  impl->registry = wl_display_get_registry(impl->display);
  wl_registry_add_listener(impl->registry, &kRegistryListener, impl.get());
  if (!roundtrip(impl->display, deadline)) return err("Wayland registry: no answer");
  if (impl->notifier == nullptr) return err(std::string(kNoIdleProtocol));
  if (impl->seat == nullptr) return err("Wayland: no seat");
  impl->notification = ext_idle_notifier_v1_get_idle_notification(
      impl->notifier, static_cast<uint32_t>(kWaylandIdleResolution.count()), impl->seat);
  ext_idle_notification_v1_add_listener(impl->notification, &kNotificationListener, impl.get());
  if (!roundtrip(impl->display, deadline)) return err("Wayland idle notification: no answer");

  Impl* raw = impl.get();
  try {
    impl->reader = std::thread([raw] { raw->read_events(); });
  } catch (const std::system_error& e) {
    return err(std::string("Wayland reader thread: ") + e.what());
  }
  return std::unique_ptr<WaylandIdleMonitor>(new WaylandIdleMonitor(std::move(impl)));
}

bool WaylandIdleMonitor::alive() const { return impl_->alive.load(); }

Result<std::chrono::milliseconds> WaylandIdleMonitor::idle_time() const {
  if (!impl_->alive.load()) return err("Wayland connection lost");
  const int64_t since = impl_->idle_since.load();
  if (since < 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds(std::max<int64_t>(boot_ms() - since, 0));
}

Result<std::chrono::milliseconds> wayland_idle_time(const ProbeEnv& env) {
  auto socket = wayland_socket_path(env);
  if (!socket) return err("no Wayland session");

  // One connection for the process, to the compositor of the latest call; it is never torn
  // down at exit, because the watcher thread may still be asking.
  struct Shared {
    std::mutex mu;
    std::filesystem::path path;
    std::unique_ptr<WaylandIdleMonitor> monitor;
    std::set<std::filesystem::path> without_protocol;
  };
  static Shared* shared = new Shared;
  std::lock_guard lock(shared->mu);
  if (shared->monitor && (shared->path != *socket || !shared->monitor->alive())) {
    shared->monitor.reset();
  }
  if (!shared->monitor) {
    if (shared->without_protocol.count(*socket) != 0) return err(std::string(kNoIdleProtocol));
    auto made = WaylandIdleMonitor::connect(*socket);
    if (!made.ok()) {
      if (made.error() == kNoIdleProtocol) shared->without_protocol.insert(*socket);
      return err(made.error());
    }
    shared->monitor = std::move(made).value();
    shared->path = *socket;
  }
  return shared->monitor->idle_time();
}

}  // namespace corvane::probes
