#include "lib/app.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "commands/commands.h"
#include "common/clock.h"
#include "common/fatal.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/states.h"
#include "lib/desktop.h"
#include "platform/app_context.h"
#include "platform/deep_link.h"
#include "platform/log_sink.h"
#include "platform/shell.h"
#include "platform/single_instance.h"
#include "platform/thread.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace corvane::lib {

namespace {

constexpr size_t kContextStackBytes = 8 * 1024 * 1024;
constexpr int64_t RETENTION_DAYS = 7;
constexpr int kContextFailedExit = 101;
constexpr int kFatalExit = 1;

[[noreturn]] void end_process(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // The watcher and bridge threads are never joined; they end with the process.
  std::_Exit(code);
}

// This process's arguments, program path first, as the kernel holds them.
std::vector<std::string> process_args() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

}  // namespace

void hide_on_close(platform::Window& window, platform::WindowEvent& event) {
  if (event.kind != platform::WindowEvent::Kind::kCloseRequested) return;
  window.hide();
  event.prevent_close();
}

Result<void> setup_app(platform::Shell& shell, platform::DeepLinks& links) {
  // The log, into the "logs" folder of the application data folder.
  Result<std::filesystem::path> log_base = app_data_dir_from_env();
  if (!log_base.ok()) return err(log_base.error());
  if (Result<void> r = log::install(*log_base / "logs"); !r.ok()) return r;

  // The application data folder; open_store creates it.
  Result<std::filesystem::path> data_dir = app_data_dir_from_env();
  if (!data_dir.ok()) return err(data_dir.error());

  // Store, retention, first run, tracking switch.
  std::shared_ptr<Store> store = open_store(*data_dir);
  store->purge_old_rows(RETENTION_DAYS, now_ms());
  if (!store->get_setting("firstRunTs")) {
    store->set_setting("firstRunTs", std::to_string(now_ms()));
  }
  std::optional<std::string> tracking = store->get_setting("trackingEnabled");
  const bool tracking_enabled = tracking && *tracking == "1";

  auto watcher = std::make_shared<Watcher>();
  watcher->tracking_enabled.store(tracking_enabled);
  spawn_watcher(store, watcher);

  std::shared_ptr<BridgeState> bridge = BridgeState::from_env();
  spawn_bridge(shell.handle(), store, watcher, bridge);

  // Shared states; a type registered before keeps its first instance.
  StateRegistry& states = shell.states();
  states.manage(store);
  states.manage(watcher);
  states.manage(bridge);
  states.manage(std::make_shared<PendingDeepLink>());

  if (Result<void> r = setup_tray(*shell.handle(), states); !r.ok()) return r;

  if (Result<void> r = setup_deep_links(shell.handle(), states, links); !r.ok()) return r;
  return {};
}

void run_app() {
  platform::install_platform_log_sink();

  platform::Shell shell;
  std::optional<platform::DeepLinks> links;
  shell.set_setup([&links](platform::Shell& s) { return setup_app(s, *links); });
  shell.add_window_event_handler(hide_on_close);
  shell.set_command_handler(
      [&shell](const std::string& name, InvokeArgs& args, Responder& responder) {
        CommandEnv env{shell.states(), shell.handle(), shell.tasks()};
        return dispatch_command(name, args, responder, env);
      });
  shell.set_refresh_tray_menu(
      [&shell] { lib::refresh_tray_menu(*shell.handle(), shell.states()); });

  // The context is one large generated value; it is built on a thread with a deep stack.
  std::optional<platform::AppContext> context;
  bool context_failed = false;
  Result<void> thread = platform::run_joined_thread(kContextStackBytes, [&] {
    try {
      context = platform::build_app_context(platform::builtin_assets());
    } catch (...) {
      context_failed = true;
    }
  });
  if (!thread.ok()) fatal("unable to create thread with 8MiB stack", thread.error());
  if (context_failed) {
    std::fputs("failed to build the generated application context during creation\n", stderr);
    end_process(kContextFailedExit);
  }

  // Plugins, in order: the single-instance guard first, so that a second launch hands over
  // its arguments before anything else happens; then deep links.
  const std::vector<std::string> args = process_args();
  links.emplace(context->deep_link_schemes);
  std::shared_ptr<AppHandle> app = shell.handle();
  platform::DeepLinks* deep_links = &*links;
  platform::InstanceRole role = platform::acquire_single_instance(
      args, platform::current_dir_text(),
      [app, deep_links](const std::vector<std::string>& later_args, const std::string& cwd) {
        on_second_instance(*app, *deep_links, later_args, cwd);
      });
  if (role == platform::InstanceRole::kHandedOver) end_process(0);
  links->handle_args(args);

  Result<int> code = shell.run(std::move(*context));
  if (!code.ok()) {
    if (shell.setup_failed()) fatal("Failed to setup app", code.error());
    fatal("error while running application", code.error());
  }
  end_process(*code);
}

void app_main() {
  if (!run_guarded(run_app)) end_process(kFatalExit);
  end_process(0);
}

}  // namespace corvane::lib
