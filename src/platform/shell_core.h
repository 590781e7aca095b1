// Internal to the platform module: the state behind Shell and its AppHandle. Every member is
// touched on the main thread only, except those marked otherwise.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc.h"
#include "common/json.h"
#include "common/states.h"
#include "platform/app_context.h"
#include "platform/shell.h"
#include "platform/task_pool.h"

namespace corvane::platform {

class MainWindow : public Window {
 public:
  explicit MainWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  bool hide() override {
    if (widget == nullptr) return false;
    gtk_widget_hide(widget);
    return true;
  }
  GtkWidget* widget = nullptr;

 private:
  std::string label_;
};

struct ShellCore {
  ShellCore();

  // Any thread.
  const std::thread::id main_thread;
  StateRegistry states;
  std::unique_ptr<TaskPool> tasks;
  std::atomic<bool> has_window{false};
  std::shared_ptr<AppHandle> handle;

  Shell::SetupFn setup;
  std::vector<Shell::WindowEventHandler> window_handlers;
  Shell::CommandHandler commands;
  std::function<void()> refresh_tray_menu;

  AppContext context;
  std::string bridge_key;  // known to the injected top-frame script only
  std::unique_ptr<MainWindow> window;
  WebKitWebView* view = nullptr;
  // The main frame's address at its last committed load: what the permission check judges.
  std::string committed_url;
  uint64_t next_listener_id = 1;
  // The documents that have listened for events, by the identity that the injected script gave
  // each, the latest last. Each passed the permission check when it listened, and a document
  // keeps its origin for life, so none is of a refused origin.
  std::vector<std::string> listening_documents;
  bool loop_running = false;
  bool exit_requested = false;
  bool setup_failed = false;
  int exit_code = 0;

  bool on_main_thread() const { return std::this_thread::get_id() == main_thread; }
  // Runs `fn` on the main thread: at once when called there, else queued on the main loop.
  void post(std::function<void()> fn);
  // Hands the event to the listening documents (the one shown, if it is one of them).
  void emit_to_page(const std::string& event, const std::string& payload_json);
  // Notes that the document `document` listens for events.
  void add_listening_document(const std::string& document);
  void eval(const std::string& script);
  void quit(int code);
};

// The shell's own commands ("shell.<group>.<command>"), for a call that passed the
// permission check, sent by the document named `document`. Returns false when `name` is none
// of them.
bool run_core_command(ShellCore& core, const std::string& name, const json::Value& args,
                      const std::string& document, Responder& responder);

}  // namespace corvane::platform
