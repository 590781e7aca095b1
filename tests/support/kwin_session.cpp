#include "kwin_session.h"

#include <gio/gio.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <wayland-client.h>

#include <cstring>
#include <fstream>

#include "fake-input-client-protocol.h"

namespace corvane::testing {

namespace {

std::string tail_of(const std::filesystem::path& file, size_t max_chars = 2000) {
  std::string s = read_file(file);
  return s.size() > max_chars ? s.substr(s.size() - max_chars) : s;
}

// The X display whose lock file names `pid` (KWin creates the Xwayland sockets itself).
std::optional<std::string> x_display_of(pid_t pid) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/tmp", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < 8 || name.rfind(".X", 0) != 0 || name.find("-lock") == std::string::npos) {
      continue;
    }
    std::ifstream in(entry.path());
    long owner = 0;
    if (in >> owner && owner == pid) return ":" + name.substr(2, name.find("-lock") - 2);
  }
  return std::nullopt;
}

bool name_has_owner(const std::string& address, const char* name) {
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  if (c == nullptr) return false;
  GVariant* r = g_dbus_connection_call_sync(c, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", name), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r != nullptr) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_dbus_connection_close_sync(c, nullptr, nullptr);
  g_object_unref(c);
  return has != FALSE;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
}

}  // namespace

KwinSession::KwinSession() {
  gchar* found = g_find_program_in_path("kwin_wayland");
  if (found == nullptr) {
    throw KwinUnavailable("kwin_wayland is not installed (package kwin-wayland)");
  }
  const std::filesystem::path installed(found);
  g_free(found);

  namespace fs = std::filesystem;
  runtime_dir_ = dir_.path() / "runtime";
  fs::create_directory(runtime_dir_);
  fs::permissions(runtime_dir_, fs::perms::owner_all, fs::perm_options::replace);
  for (const char* d : {"home", "config", "data", "cache", "state", "services"}) {
    fs::create_directory(dir_.path() / d);
  }
  marker_ = dir_.path() / "kwin-autostarted";
  log_ = dir_.path() / "kwin.log";

  // A bus of its own whose only activatable service is a stand-in for KWin, so that a request
  // that would start KWin on demand leaves a trace.
  write_file(dir_.path() / "services" / "org.kde.KWin.service",
             "[D-BUS Service]\nName=org.kde.KWin\nExec=/usr/bin/touch " + marker_.string() + "\n");
  write_file(dir_.path() / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:tmpdir=" +
                 dir_.path().string() + "</listen><servicedir>" +
                 (dir_.path() / "services").string() +
                 "</servicedir><policy context=\"default\"><allow send_destination=\"*\" "
                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
                 "</busconfig>\n");
  bus_ = std::make_unique<DbusSession>(dir_.path() / "bus.conf");

  // The installed binary carries a file capability that a restricted sandbox refuses to
  // exec; a plain copy has none and runs the same.
  const fs::path binary = dir_.path() / "kwin_wayland";
  std::error_code ec;
  fs::copy_file(installed, binary, ec);
  if (ec) throw KwinUnavailable("could not copy kwin_wayland: " + ec.message());
  fs::permissions(binary, fs::perms::owner_all, fs::perm_options::replace, ec);

  // The runtime folder is this session's own, so the name needs to be unique only there.
  socket_name_ = "corvane-kwin";
  const fs::path& d = dir_.path();
  Process::Env env = {
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
      {"HOME", (d / "home").string()},
      {"XDG_CONFIG_HOME", (d / "config").string()},
      {"XDG_DATA_HOME", (d / "data").string()},
      {"XDG_CACHE_HOME", (d / "cache").string()},
      {"XDG_STATE_HOME", (d / "state").string()},
      {"KWIN_WAYLAND_NO_PERMISSION_CHECKS", "1"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"WAYLAND_SOCKET", std::nullopt},
      {"DISPLAY", std::nullopt},
      {"QT_QPA_PLATFORM", std::nullopt},
      {"XDG_SESSION_TYPE", std::nullopt},
  };
  kwin_ = std::make_unique<Process>(
      std::vector<std::string>{binary.string(), "--virtual", "--no-lockscreen",
                               "--no-global-shortcuts", "--no-kactivities", "--socket",
                               socket_name_, "--width", "1280", "--height", "800", "--xwayland"},
      env, log_, log_);

  const bool up = eventually(
      [&] {
        if (!kwin_->running()) return true;
        if (x_display_.empty()) {
          if (auto x = x_display_of(kwin_->pid())) x_display_ = *x;
        }
        return !x_display_.empty() && fs::exists(runtime_dir_ / socket_name_) &&
               name_has_owner(bus_->address(), "org.kde.KWin");
      },
      std::chrono::seconds(60));
  if (!kwin_->running()) throw KwinUnavailable("kwin_wayland ended at start: " + tail_of(log_));
  if (!up) {
    kwin_->stop();
    throw KwinUnavailable("kwin_wayland did not come up within 60 s: " + tail_of(log_));
  }
}

KwinSession::~KwinSession() { stop_kwin(); }

Process::Env KwinSession::client_env() const {
  return {
      {"WAYLAND_DISPLAY", socket_name_},
      {"XDG_RUNTIME_DIR", runtime_dir_.string()},
      {"DISPLAY", x_display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_->address()},
      {"HOME", (dir_.path() / "home").string()},
      {"XDG_CONFIG_HOME", (dir_.path() / "config").string()},
      {"HYPRLAND_INSTANCE_SIGNATURE", std::nullopt},
      {"WAYLAND_SOCKET", std::nullopt},
  };
}

void KwinSession::stop_kwin() {
  if (kwin_) kwin_->stop();
}

bool KwinSession::move_pointer(double dx, double dy) const {
  const std::string path = (runtime_dir_ / socket_name_).string();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  wl_display* display = wl_display_connect_to_fd(fd);
  if (display == nullptr) return false;
  struct Globals {
    org_kde_kwin_fake_input* input = nullptr;
  } globals;
  static const wl_registry_listener listener{
      [](void* data, wl_registry* registry, uint32_t name, const char* interface, uint32_t) {
        auto* g = static_cast<Globals*>(data);
        if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0 && !g->input) {
          g->input = static_cast<org_kde_kwin_fake_input*>(
              wl_registry_bind(registry, name, &org_kde_kwin_fake_input_interface, 1));
        }
      },
      [](void*, wl_registry*, uint32_t) {}};
  wl_registry* registry = wl_display_get_registry(display);
  wl_registry_add_listener(registry, &listener, &globals);
  bool ok = wl_display_roundtrip(display) >= 0 && globals.input != nullptr;
  if (ok) {
    org_kde_kwin_fake_input_authenticate(globals.input, "corvane tests", "idle time test");
    org_kde_kwin_fake_input_pointer_motion(globals.input, wl_fixed_from_double(dx),
                                           wl_fixed_from_double(dy));
    ok = wl_display_roundtrip(display) >= 0;
  }
  if (globals.input != nullptr) org_kde_kwin_fake_input_destroy(globals.input);
  wl_registry_destroy(registry);
  wl_display_roundtrip(display);
  wl_display_disconnect(display);
  return ok;
}

}  // namespace corvane::testing
