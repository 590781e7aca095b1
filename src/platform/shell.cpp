#include "platform/shell.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>
#include <sys/random.h>
#include <webkit2/webkit2.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "common/crypto.h"
#include "common/fatal.h"
#include "common/json.h"
#include "common/log.h"
#include "common/paths.h"
#include "platform/acl.h"
#include "platform/shell_core.h"
#include "platform/task_pool.h"
#include "platform/tray.h"

namespace corvane::platform {

namespace {

constexpr char kMessageHandler[] = "corvane";
// Bounds of what a page message may hold, in characters as the page counts them (UTF-16 code
// units; up to three bytes each in UTF-8). The arguments' JSON text may be up to 4 Mi
// characters long, far beyond any real call (the largest, generate_drafts, sends a few KiB);
// a longer text is refused before it is copied. No command name has more than 128 characters;
// the document identity that the injected script makes has 32.
constexpr size_t kMaxArgumentsText = size_t{4} << 20;
constexpr size_t kMaxPageAddress = size_t{4} << 20;
constexpr size_t kMaxCommandName = 128;
constexpr size_t kMaxDocumentId = 64;
// Listening documents kept by name, those that listened last: far more than the back/forward
// cache holds, so a document that can still be shown again is forgotten only once as many
// others have listened after it (a page reloaded that many times, say).
constexpr size_t kMaxListeningDocuments = 64;
constexpr auto kUrlWait = std::chrono::seconds(2);

// Runs `fn` on the main thread: at once when called from the running main loop, else queued
// on the default main context, which only the main thread runs; work queued before the loop
// starts waits for it. Sources of one priority run in the order they were attached, so
// queued work keeps its order. g_main_context_invoke would not do: it runs the function at
// once on the calling thread whenever that thread can acquire the context, as any thread
// can while no loop runs (during setup, and after the loop has ended).
void invoke_on_main(std::function<void()> fn) {
  // Only the thread inside the main loop owns the default context; checking does not take it.
  if (g_main_context_is_owner(g_main_context_default())) {
    fn();
    return;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

std::string random_key() {
  unsigned char bytes[32];
  size_t got = 0;
  while (got < sizeof(bytes)) {
    ssize_t n = getrandom(bytes + got, sizeof(bytes) - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      fatal("generate bridge key", errno_text(errno));
    }
    got += static_cast<size_t>(n);
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

// The address the page shows now. Unlike the committed load that the permission check
// judges, it follows in-page navigation (history.pushState, fragment changes).
std::string current_page_url(const ShellCore& core) {
  const char* uri = core.view != nullptr ? webkit_web_view_get_uri(core.view) : nullptr;
  return uri != nullptr ? std::string(uri) : core.committed_url;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

class GtkAppHandle : public AppHandle {
 public:
  explicit GtkAppHandle(std::weak_ptr<ShellCore> core) : core_(std::move(core)) {}

  bool show_window() override {
    return on_window([](ShellCore& c) { gtk_widget_show(c.window->widget); });
  }
  bool unminimize_window() override {
    return on_window([](ShellCore& c) { gtk_window_deiconify(GTK_WINDOW(c.window->widget)); });
  }
  bool focus_window() override {
    return on_window([](ShellCore& c) {
      gtk_window_present_with_time(GTK_WINDOW(c.window->widget), GDK_CURRENT_TIME);
    });
  }
  bool hide_window() override {
    return on_window([](ShellCore& c) { c.window->hide(); });
  }

  std::optional<std::string> window_url() override {
    auto core = core_.lock();
    if (!core || !core->has_window) return std::nullopt;
    if (core->on_main_thread()) return current_page_url(*core);
    struct Wait {
      std::mutex mu;
      std::condition_variable cv;
      std::optional<std::string> url;
      bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    core->post([wait, weak = core_] {
      std::optional<std::string> url;
      if (auto c = weak.lock()) url = current_page_url(*c);
      std::lock_guard<std::mutex> lock(wait->mu);
      wait->url = std::move(url);
      wait->done = true;
      wait->cv.notify_all();
    });
    std::unique_lock<std::mutex> lock(wait->mu);
    if (!wait->cv.wait_for(lock, kUrlWait, [&] { return wait->done; })) return std::nullopt;
    return wait->url;
  }

  bool eval_script(const std::string& script) override {
    return on_window([script](ShellCore& c) { c.eval(script); });
  }

  bool emit_event(const std::string& event, const std::string& payload_json) override {
    auto core = core_.lock();
    if (!core) return false;
    core->post([weak = core_, event, payload_json] {
      if (auto c = weak.lock()) c->emit_to_page(event, payload_json);
    });
    return true;
  }

  bool set_tray_menu(const std::vector<TrayItem>& items) override {
    auto core = core_.lock();
    if (!core) return false;
    if (core->on_main_thread()) return platform::set_tray_menu("main", items);
    core->post([items] { platform::set_tray_menu("main", items); });
    return true;
  }

  void refresh_tray_menu() override {
    auto core = core_.lock();
    if (!core) return;
    core->post([weak = core_] {
      auto c = weak.lock();
      if (c && c->refresh_tray_menu) c->refresh_tray_menu();
    });
  }

  void exit(int code) override {
    auto core = core_.lock();
    if (!core) return;
    core->post([weak = core_, code] {
      if (auto c = weak.lock()) c->quit(code);
    });
  }

 private:
  bool on_window(std::function<void(ShellCore&)> fn) {
    auto core = core_.lock();
    if (!core || !core->has_window) return false;
    core->post([weak = core_, fn = std::move(fn)] {
      auto c = weak.lock();
      if (c && c->window && c->window->widget) fn(*c);
    });
    return true;
  }

  std::weak_ptr<ShellCore> core_;
};

// A page call's reply channel. Created and released on the main thread, whatever thread
// answers the call.
struct PageReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  ~PageReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
};

// The answer travels as JSON text inside a two-member envelope, {ok, json}; the injected
// script parses the text, so that objects keep their members in the order written.
void send_reply(PageReply& r, bool ok, const std::string& value_json) {
  std::string text = std::string("{\"ok\":") + (ok ? "true" : "false") +
                     ",\"json\":" + json::quote(value_json.empty() ? "null" : value_json) + "}";
  JSCValue* value = jsc_value_new_from_json(r.context, text.c_str());
  webkit_script_message_reply_return_value(r.reply, value);
  g_object_unref(value);
}

Responder make_responder(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  std::shared_ptr<PageReply> channel(new PageReply{reply, context},
                                     [](PageReply* p) { invoke_on_main([p] { delete p; }); });
  return Responder([channel](bool ok, std::string json) {
    invoke_on_main([channel, ok, json = std::move(json)] { send_reply(*channel, ok, json); });
  });
}

void dispatch_page_call(ShellCore& core, const std::string& name, const std::string& document,
                        InvokeArgs& args, Responder& responder) {
  try {
    if (name.rfind("shell.", 0) == 0) {
      if (run_core_command(core, name, args.value, document, responder)) return;
    } else if (core.commands && core.commands(name, args, responder)) {
      return;
    }
    responder.reject_text("Command " + name + " not found");
  } catch (const FatalError& e) {
    std::string text = fatal_text(e);
    std::fprintf(stderr, "%s\n", text.c_str());
    responder.reject_text(e.message());
  } catch (const std::exception& e) {
    responder.reject_text(e.what());
  }
}

struct JscValueUnref {
  void operator()(JSCValue* v) const { g_object_unref(v); }
};
using JscValuePtr = std::unique_ptr<JSCValue, JscValueUnref>;

// The member `name` of a page message when it is a string, with its length as the page counts
// it (UTF-16 code units). Reading the length copies nothing out of JavaScript.
struct StringMember {
  JscValuePtr value;
  double length = 0;
};

std::optional<StringMember> string_member(JSCValue* message, const char* name) {
  JscValuePtr member(jsc_value_object_get_property(message, name));
  if (!member || !jsc_value_is_string(member.get())) return std::nullopt;
  JscValuePtr length(jsc_value_object_get_property(member.get(), "length"));
  if (!length || !jsc_value_is_number(length.get())) return std::nullopt;
  return StringMember{std::move(member), jsc_value_to_double(length.get())};
}

struct BytesUnref {
  void operator()(GBytes* b) const { g_bytes_unref(b); }
};

// The UTF-8 text of a string member, embedded NULs included.
std::string copy_text(const StringMember& member) {
  std::unique_ptr<GBytes, BytesUnref> bytes(jsc_value_to_string_as_bytes(member.value.get()));
  if (!bytes) return "";
  gsize size = 0;
  const char* data = static_cast<const char*>(g_bytes_get_data(bytes.get(), &size));
  return data != nullptr ? std::string(data, size) : std::string();
}

// The text of the member `name` when it is a string of at most `max_length` characters.
std::optional<std::string> bounded_text(JSCValue* message, const char* name, size_t max_length) {
  std::optional<StringMember> member = string_member(message, name);
  if (!member || member->length > static_cast<double>(max_length)) return std::nullopt;
  return copy_text(*member);
}

// A message is judged by its key, its page address and its command name before anything else
// of it is looked at; each is copied out only within its bound, and the page address only
// once the key is right. Whatever else a refused message
// holds (a sparse array of ten million holes, a deep object, a long text) is never touched.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer data) {
  ShellCore& core = *static_cast<ShellCore*>(data);
  Responder responder = make_responder(reply, jsc_value_get_context(message));
  PageMessage m;
  if (jsc_value_is_object(message)) {
    m.key = bounded_text(message, "key", core.bridge_key.size());
    // No command name is longer; a longer one is refused without its text.
    m.command = bounded_text(message, "cmd", kMaxCommandName).value_or("");
    // The page address only of a message that holds the key.
    if (m.key && constant_time_equal(*m.key, core.bridge_key)) {
      m.page = bounded_text(message, "page", kMaxPageAddress);
    }
  }
  const std::string& name = m.command;
  if (!page_message_allowed(m, core.bridge_key, core.window->label(), core.committed_url)) {
    responder.reject_text(acl_refusal(name));
    return TRUE;
  }
  // The injected script sends the arguments as JSON text, and names its document.
  std::optional<StringMember> args_text = string_member(message, "args");
  if (!args_text) {
    responder.reject_text("the arguments of " + name + " are not JSON text");
    return TRUE;
  }
  if (args_text->length > static_cast<double>(kMaxArgumentsText)) {
    responder.reject_text("the arguments of " + name + " are longer than " +
                          std::to_string(kMaxArgumentsText) + " characters");
    return TRUE;
  }
  std::optional<std::string> document = bounded_text(message, "doc", kMaxDocumentId);
  if (!document || document->empty()) {
    responder.reject_text("the message of " + name + " names no document");
    return TRUE;
  }
  auto parsed = json::parse(copy_text(*args_text));
  args_text.reset();
  if (!parsed.ok()) {
    responder.reject_text("the arguments of " + name + " are not JSON: " + parsed.error());
    return TRUE;
  }
  InvokeArgs args;
  if (!parsed->is_null()) args.value = std::move(*parsed);
  dispatch_page_call(core, name, *document, args, responder);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  if (event != WEBKIT_LOAD_COMMITTED) return;
  ShellCore& core = *static_cast<ShellCore*>(data);
  const char* uri = webkit_web_view_get_uri(view);
  core.committed_url = uri ? uri : "";
}

// A crashed web process leaves an empty window; the loader page is loaded again a moment
// later (the pause keeps a page that crashes at once from spinning).
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                               gpointer data) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  log::warn("app_lib::shell", reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                                  ? "web process exceeded its memory limit; reloading"
                                  : "web process crashed; reloading");
  g_timeout_add_seconds(
      1,
      [](gpointer d) -> gboolean {
        ShellCore& core = *static_cast<ShellCore*>(d);
        if (core.view != nullptr) {
          webkit_web_view_load_uri(core.view, asset_url(core.context.window.page).c_str());
        }
        return G_SOURCE_REMOVE;
      },
      data);
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer data) {
  ShellCore& core = *static_cast<ShellCore*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::string key = path && *path ? path : "/";
  auto it = core.context.assets.find(key);
  // Every path that names no asset is answered with the loader page.
  if (it == core.context.assets.end()) it = core.context.assets.find("/index.html");
  if (it == core.context.assets.end()) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "no such asset");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const Asset& asset = it->second;
  GBytes* bytes = g_bytes_new_static(asset.bytes.data(), asset.bytes.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(asset.bytes.size()));
  webkit_uri_scheme_response_set_content_type(response, asset.mime.c_str());
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void window_event(ShellCore& core, WindowEvent& event) {
  for (auto& handler : core.window_handlers) handler(*core.window, event);
}

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
  ShellCore& core = *static_cast<ShellCore*>(data);
  WindowEvent event{WindowEvent::Kind::kCloseRequested};
  window_event(core, event);
  return event.close_prevented ? TRUE : FALSE;
}

gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{WindowEvent::Kind::kFocused};
  window_event(*static_cast<ShellCore*>(data), event);
  return FALSE;
}

gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer data) {
  WindowEvent event{WindowEvent::Kind::kUnfocused};
  window_event(*static_cast<ShellCore*>(data), event);
  return FALSE;
}

void on_destroy(GtkWidget*, gpointer data) {
  ShellCore& core = *static_cast<ShellCore*>(data);
  WindowEvent event{WindowEvent::Kind::kDestroyed};
  window_event(core, event);
  core.has_window = false;
  core.window->widget = nullptr;
  core.view = nullptr;
}

// The web view keeps its storage and caches under the agent's own folders
// ("<app data>/webview", "<user cache>/<identifier>/webview") rather than in folders named
// after the executable; when the data folder is unknown it keeps WebKit's defaults.
WebKitWebContext* new_web_context(const AppContext& ctx) {
  Result<std::filesystem::path> data = app_data_dir_from_env();
  if (!data.ok()) return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
  std::string data_dir = (*data / "webview").string();
  std::string cache_dir =
      (std::filesystem::path(g_get_user_cache_dir()) / ctx.identifier / "webview").string();
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
  WebKitWebContext* web = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  return web;
}

void create_window(ShellCore& core) {
  const AppContext& ctx = core.context;
  WebKitWebContext* web = new_web_context(ctx);
  webkit_web_context_register_uri_scheme(web, kAssetScheme, on_asset_request, &core, nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  for (size_t i = 0; i < ctx.scripts.size(); ++i) {
    std::string source =
        i == 0 ? replace_all(ctx.scripts[i], "@KEY@", core.bridge_key) : ctx.scripts[i];
    WebKitUserScript* script =
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                   G_CALLBACK(on_script_message), &core);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler,
                                                                         nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), ctx.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), ctx.window.width, ctx.window.height);
  gtk_window_set_resizable(GTK_WINDOW(window), ctx.window.resizable);
  gtk_window_set_decorated(GTK_WINDOW(window), ctx.window.decorations);
  gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), ctx.window.skip_taskbar);
  gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
  gtk_window_set_focus_on_map(GTK_WINDOW(window), ctx.window.focus);
  if (ctx.window_icon_rgba.size() ==
      static_cast<size_t>(ctx.icon_width) * static_cast<size_t>(ctx.icon_height) * 4) {
    GBytes* pixels = g_bytes_new_static(ctx.window_icon_rgba.data(), ctx.window_icon_rgba.size());
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, ctx.icon_width,
                                                ctx.icon_height, ctx.icon_width * 4);
    gtk_window_set_icon(GTK_WINDOW(window), icon);
    g_object_unref(icon);
    g_bytes_unref(pixels);
  }

  GtkWidget* view = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web,
                                            "user-content-manager", content, nullptr));
  // Painted on the CPU: a GL context in the web process costs several times the memory of
  // the whole page, and an idle tray agent's page gains nothing from the GPU.
  webkit_settings_set_hardware_acceleration_policy(
      webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
      WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_object_unref(content);
  g_object_unref(web);
  gtk_container_add(GTK_CONTAINER(window), view);

  core.window->widget = window;
  core.view = WEBKIT_WEB_VIEW(view);
  core.has_window = true;
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete), &core);
  g_signal_connect(window, "focus-in-event", G_CALLBACK(on_focus_in), &core);
  g_signal_connect(window, "focus-out-event", G_CALLBACK(on_focus_out), &core);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &core);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), &core);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &core);

  webkit_web_view_load_uri(core.view, asset_url(ctx.window.page).c_str());
  if (ctx.window.visible) {
    gtk_widget_show_all(window);
    if (ctx.window.focus) gtk_window_present(GTK_WINDOW(window));
  }
}

}  // namespace

ShellCore::ShellCore()
    : main_thread(std::this_thread::get_id()),
      tasks(std::make_unique<TaskPool>(std::max<size_t>(4, std::thread::hardware_concurrency()))) {}

void ShellCore::post(std::function<void()> fn) {
  if (on_main_thread()) {
    fn();
    return;
  }
  invoke_on_main(std::move(fn));
}

void ShellCore::eval(const std::string& script) {
  if (view == nullptr) return;
  webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

// The script names every listening document rather than the page committed now: the shown
// document may be one restored from the back/forward cache, whose address has moved on
// (history.pushState, a fragment) since it was made, and a navigation may commit between
// this decision and the script's run. Whichever document runs it acts only when it is one of
// those named, and none of them is of a refused origin.
void ShellCore::emit_to_page(const std::string& event, const std::string& payload_json) {
  std::optional<std::string> script =
      page_event_script(window->label(), committed_url, listening_documents, event, payload_json);
  if (script) eval(*script);
}

void ShellCore::add_listening_document(const std::string& document) {
  if (document.empty()) return;
  std::erase(listening_documents, document);
  listening_documents.push_back(document);
  if (listening_documents.size() > kMaxListeningDocuments) {
    listening_documents.erase(listening_documents.begin());
  }
}

void ShellCore::quit(int code) {
  exit_code = code;
  exit_requested = true;
  if (loop_running) gtk_main_quit();
}

Shell::Shell() : core_(std::make_shared<ShellCore>()) {
  core_->handle = std::make_shared<GtkAppHandle>(core_);
  core_->window = std::make_unique<MainWindow>("main");
}

Shell::~Shell() = default;

void Shell::set_setup(SetupFn setup) { core_->setup = std::move(setup); }
void Shell::add_window_event_handler(WindowEventHandler handler) {
  core_->window_handlers.push_back(std::move(handler));
}
void Shell::set_command_handler(CommandHandler handler) { core_->commands = std::move(handler); }
void Shell::set_refresh_tray_menu(std::function<void()> refresh) {
  core_->refresh_tray_menu = std::move(refresh);
}

StateRegistry& Shell::states() { return core_->states; }
std::shared_ptr<AppHandle> Shell::handle() { return core_->handle; }
TaskRunner& Shell::tasks() { return *core_->tasks; }
bool Shell::setup_failed() const { return core_->setup_failed; }

Result<int> Shell::run(AppContext context) {
  ShellCore& core = *core_;
  if (!gtk_init_check(nullptr, nullptr)) return err("cannot open display");
  core.context = std::move(context);
  core.bridge_key = random_key();
  core.window = std::make_unique<MainWindow>(core.context.window.label);
  create_window(core);
  if (core.setup) {
    Result<void> r = core.setup(*this);
    if (!r.ok()) {
      core.setup_failed = true;
      return err("error encountered during setup hook: " + r.error());
    }
  }
  if (!core.exit_requested) {
    core.loop_running = true;
    gtk_main();
    core.loop_running = false;
  }
  return core.exit_code;
}

}  // namespace corvane::platform
