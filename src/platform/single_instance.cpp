#include "platform/single_instance.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "common/fatal.h"
#include "common/identity.h"
#include "common/text.h"

namespace corvane::platform {

namespace {

constexpr char kInterface[] = "org.SingleInstance.DBus";
constexpr char kMethod[] = "ExecuteCallback";
constexpr char kIntrospection[] =
    "<node><interface name='org.SingleInstance.DBus'>"
    "<method name='ExecuteCallback'>"
    "<arg name='args' type='as' direction='in'/>"
    "<arg name='cwd' type='s' direction='in'/>"
    "</method></interface></node>";
// How long a later launch waits for the running instance to take its arguments.
constexpr int kHandOverTimeoutMs = 10000;
// org.freedesktop.DBus.RequestName: fail instead of queueing; the answer "primary owner".
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;

// Serves a later launch's call. Lives, with its connection and thread, until the process
// ends.
struct Guard {
  GMainContext* context = nullptr;
  GDBusConnection* connection = nullptr;
  SecondInstanceHandler handler;
};

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                    GVariant* parameters, GDBusMethodInvocation* invocation, gpointer user_data) {
  auto* guard = static_cast<Guard*>(user_data);
  if (std::strcmp(method, kMethod) != 0) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                          "unknown method %s", method);
    return;
  }
  // The registered interface makes the bus check the signature (as, s) before this runs.
  GVariantIter* iter = nullptr;
  const gchar* cwd = nullptr;
  g_variant_get(parameters, "(as&s)", &iter, &cwd);
  std::vector<std::string> args;
  const gchar* arg = nullptr;
  while (g_variant_iter_next(iter, "&s", &arg)) args.emplace_back(arg);
  g_variant_iter_free(iter);
  std::string dir = cwd;
  run_guarded([&] {
    try {
      guard->handler(args, dir);
    } catch (const FatalError&) {
      throw;
    } catch (const std::exception& e) {
      fatal("second instance callback", e.what());
    }
  });
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

const GDBusInterfaceVTable kVTable = {on_method_call, nullptr, nullptr, {nullptr}};

// Asks the bus for `name`; true when this connection now owns it. Absent when the bus
// refused to answer.
std::optional<bool> request_name(GDBusConnection* connection, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "RequestName", g_variant_new("(su)", name.c_str(), kDoNotQueue), G_VARIANT_TYPE("(u)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return std::nullopt;
  }
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  return answer == kPrimaryOwner;
}

void hand_over(GDBusConnection* connection, const std::vector<std::string>& args,
               const std::string& cwd) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  // D-Bus strings are UTF-8; an argument that is not arrives with U+FFFD in its place.
  for (const std::string& a : args) {
    g_variant_builder_add(&list, "s", text::to_valid_utf8(a).c_str());
  }
  const std::string dir = text::is_valid_utf8(cwd) ? cwd : std::string();
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      connection, single_instance_bus_name().c_str(), single_instance_object_path().c_str(),
      kInterface, kMethod, g_variant_new("(ass)", &list, dir.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kHandOverTimeoutMs, nullptr, &error);
  // The answer is not needed: this launch ends either way.
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
}

}  // namespace

InstanceRole acquire_single_instance(const std::vector<std::string>& args, const std::string& cwd,
                                     SecondInstanceHandler handler) {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return InstanceRole::kNoBus;
  }

  // A private connection whose calls are dispatched in the guard's own context, so that
  // the handler runs on the guard's thread whatever the main thread is doing.
  auto* guard = new Guard;
  guard->context = g_main_context_new();
  guard->handler = std::move(handler);
  g_main_context_push_thread_default(guard->context);
  guard->connection = g_dbus_connection_new_for_address_sync(
      address,
      GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                           G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  auto give_up = [guard] {
    g_main_context_pop_thread_default(guard->context);
    if (guard->connection != nullptr) {
      g_dbus_connection_close_sync(guard->connection, nullptr, nullptr);
      g_object_unref(guard->connection);
    }
    g_main_context_unref(guard->context);
    delete guard;
  };
  if (guard->connection == nullptr) {
    g_clear_error(&error);
    give_up();
    return InstanceRole::kNoBus;
  }

  // The object is in place before the name is owned, so no call can find it missing.
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  guint registration =
      g_dbus_connection_register_object(guard->connection, single_instance_object_path().c_str(),
                                        info->interfaces[0], &kVTable, guard, nullptr, &error);
  g_dbus_node_info_unref(info);
  if (registration == 0) {
    g_clear_error(&error);
    give_up();
    return InstanceRole::kNoBus;
  }

  std::optional<bool> owner = request_name(guard->connection, single_instance_bus_name());
  if (!owner) {
    give_up();
    return InstanceRole::kNoBus;
  }
  if (!*owner) {
    hand_over(guard->connection, args, cwd);
    give_up();
    return InstanceRole::kHandedOver;
  }

  g_main_context_pop_thread_default(guard->context);
  try {
    std::thread([guard] {
      g_main_context_push_thread_default(guard->context);
      GMainLoop* loop = g_main_loop_new(guard->context, FALSE);
      g_main_loop_run(loop);
    }).detach();
  } catch (const std::system_error& e) {
    fatal("failed to spawn thread", e.what());
  }
  return InstanceRole::kPrimary;
}

std::string single_instance_bus_name() { return std::string(kIdentifier) + ".SingleInstance"; }
std::string single_instance_object_path() {
  // "dev.corvane.desktop" gives "/dev/corvane/desktop/SingleInstance".
  std::string path = "/";
  for (const char* c = kIdentifier; *c != '\0'; ++c) {
    bool plain = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9');
    path += *c == '.' ? '/' : plain ? *c : '_';
  }
  return path + "/SingleInstance";
}

std::string current_dir_text() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::current_path(ec);
  if (ec) return "";
  std::string text = dir.string();
  return text::is_valid_utf8(text) ? text : std::string();
}

}  // namespace corvane::platform
