#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <jsc/jsc.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support.h"
#include "watcher/probes/probes.h"

namespace corvane {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// GDBus checks incoming calls against these descriptions and refuses other methods or signatures
// itself, so the handlers unpack their arguments without checking them.
constexpr const char* kScriptingXml =
    "<node><interface name='org.kde.kwin.Scripting'>"
    "<method name='loadScript'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
    "<arg type='i' direction='out'/></method>"
    "<method name='unloadScript'><arg type='s' direction='in'/><arg type='b' direction='out'/>"
    "</method></interface></node>";
constexpr const char* kScriptXml =
    "<node><interface name='org.kde.kwin.Script'>"
    "<method name='run'/><method name='stop'/></interface></node>";

// A stand-in for KWin on a private bus: it owns org.kde.KWin, serves /Scripting and the
// script objects of the KWin generation it plays, and runs each loaded script in a
// JavaScript engine against a `workspace` object, so the call back is the one the script
// itself makes.
class FakeKwin {
 public:
  // Apart from kKwin5, the modes use KWin 6 object paths.
  enum class Mode {
    kKwin6,       // workspace.activeWindow, script objects at /Scripting/Script<id>
    kKwin5,       // workspace.activeClient, script objects at /<id>
    kSilentLoad,  // loadScript is never answered
    kSilentRun,   // run answers, the script never runs
    kSpoofed,     // another bus client calls back first with a made-up window
    kReusedId,    // the first load gets the number of another client's live script
    kOtherToken,  // KWin itself first delivers another script's answer to the probe
  };

  // `workspace_js` is the JavaScript expression of the `workspace` object.
  FakeKwin(const std::string& address, Mode mode, std::string workspace_js)
      : mode_(mode), workspace_js_(std::move(workspace_js)) {
    // Connections, objects and main loop are all made on this thread, so the handlers run there
    // too and the test's thread is free to block in the query.
    thread_ = std::thread([this, address] { run(address); });
    std::unique_lock lock(mu_);
    // Waits until the thread has asked for the name. A bus that gave no answer to that request is
    // reported like a timeout.
    if (!cv_.wait_for(lock, std::chrono::seconds(20), [&] { return ready_; }) || !owned_) {
      throw std::runtime_error("fake KWin did not start");
    }
  }

  ~FakeKwin() {
    // The thread holds the context, so the quit is queued and runs inside the loop. Called
    // directly, it would be lost if the loop had not started yet.
    g_main_context_invoke(
        ctx_,
        [](gpointer p) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(p));
          return G_SOURCE_REMOVE;
        },
        loop_);
    thread_.join();
  }

  std::vector<std::string> calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Compares the whole entry, such as "run /1", and not a part of it.
  bool has_call(const std::string& c) {
    auto all = calls();
    return std::find(all.begin(), all.end(), c) != all.end();
  }
  std::string script_path() {
    std::lock_guard lock(mu_);
    return script_path_;
  }
  std::string last_script() {
    std::lock_guard lock(mu_);
    return script_;
  }

 private:
  // Entries have the form "method argument", for example "loadScript NAME" or "run PATH". The
  // tests rely on both the text and the order.
  void record(std::string c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }

  void run(const std::string& address) {
    ctx_ = g_main_context_new();
    // Must come before the connections and objects are made, since GDBus delivers calls and
    // replies to the context that is the thread's default at that moment.
    g_main_context_push_thread_default(ctx_);
    loop_ = g_main_loop_new(ctx_, FALSE);
    GError* error = nullptr;
    auto flags = static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                   G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION);
    conn_ =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, &error);
    // A second connection has a bus name of its own, which makes it a foreign sender in kSpoofed
    // mode.
    other_ =
        g_dbus_connection_new_for_address_sync(address.c_str(), flags, nullptr, nullptr, nullptr);
    scripting_info_ = g_dbus_node_info_new_for_xml(kScriptingXml, nullptr);
    script_info_ = g_dbus_node_info_new_for_xml(kScriptXml, nullptr);
    static const GDBusInterfaceVTable scripting_vtable{on_scripting, nullptr, nullptr, {}};
    g_dbus_connection_register_object(conn_, "/Scripting", scripting_info_->interfaces[0],
                                      &scripting_vtable, this, nullptr, nullptr);
    // The object of another client's script exists before the first load. Its run would be logged
    // like any other, so a test can show that it never happened.
    if (mode_ == Mode::kReusedId) {
      static const GDBusInterfaceVTable foreign_vtable{on_script, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/Scripting/Script1", script_info_->interfaces[0],
                                        &foreign_vtable, this, nullptr, nullptr);
    }
    // The name is requested last, so whoever sees org.kde.KWin on the bus already finds /Scripting
    // served.
    VariantGuard owned(g_dbus_connection_call_sync(
        conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.kde.KWin", 4u), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr));
    {
      // Both flags change under one lock, so the waiting constructor cannot see ready_ without the
      // final owned_.
      std::lock_guard lock(mu_);
      ready_ = true;
      owned_ = owned.v != nullptr;
    }
    cv_.notify_all();
    g_main_loop_run(loop_);

    // Calls held back in kSilentLoad mode get their reply now, which also releases the
    // invocations.
    for (auto* inv : held_) {
      g_dbus_method_invocation_return_dbus_error(inv, "org.freedesktop.DBus.Error.Failed", "bye");
    }
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
    if (other_ != nullptr) g_object_unref(other_);
    g_dbus_node_info_unref(scripting_info_);
    g_dbus_node_info_unref(script_info_);
    // Runs the callbacks still queued in the context before it is given up.
    while (g_main_context_iteration(ctx_, FALSE)) {
    }
    g_main_loop_unref(loop_);
    g_main_context_pop_thread_default(ctx_);
    g_main_context_unref(ctx_);
  }

  // Owns one reference to a variant, which may be null after a failed call.
  struct VariantGuard {
    GVariant* v;
    ~VariantGuard() {
      if (v != nullptr) g_variant_unref(v);
    }
  };

  // Handles both methods of /Scripting on the fake's thread. Whatever is not loadScript must be
  // unloadScript, since GDBus lets only declared methods through.
  static void on_scripting(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                           const gchar* method, GVariant* params, GDBusMethodInvocation* inv,
                           gpointer self_ptr) {
    auto* self = static_cast<FakeKwin*>(self_ptr);
    if (g_strcmp0(method, "loadScript") == 0) {
      const gchar* path = nullptr;
      const gchar* plugin = nullptr;
      g_variant_get(params, "(&s&s)", &path, &plugin);
      self->record(std::string("loadScript ") + plugin);
      // Keeping the invocation without a reply leaves the caller waiting until its own limit.
      if (self->mode_ == Mode::kSilentLoad) {
        self->held_.push_back(inv);
        return;
      }
      // Numbers start at 1. In kReusedId mode the first load is therefore told 1, the number of
      // the foreign object, and the next load gets 2 and goes the ordinary way.
      int id = ++self->next_id_;
      if (self->mode_ == Mode::kReusedId && id == 1) {
        // Like KWin: the number is handed out again, and its object stays the other one's.
        g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", id));
        return;
      }
      // Number 1 becomes "/1" for KWin 5 and "/Scripting/Script1" otherwise.
      std::string object = self->mode_ == Mode::kKwin5 ? "/" + std::to_string(id)
                                                       : "/Scripting/Script" + std::to_string(id);
      {
        std::lock_guard lock(self->mu_);
        self->script_path_ = path;
        // The text is read at load time, because the probe removes its file when it is done and
        // run comes later.
        self->script_ = testing::read_file(path);
      }
      static const GDBusInterfaceVTable script_vtable{on_script, nullptr, nullptr, {}};
      // Registered before the number is returned, so a run sent straight after the reply finds its
      // object.
      g_dbus_connection_register_object(self->conn_, object.c_str(),
                                        self->script_info_->interfaces[0], &script_vtable, self,
                                        nullptr, nullptr);
      g_dbus_method_invocation_return_value(inv, g_variant_new("(i)", id));
    } else {
      const gchar* plugin = nullptr;
      g_variant_get(params, "(&s)", &plugin);
      self->record(std::string("unloadScript ") + plugin);
      // Answers true for any name, also for one whose load never got a reply.
      g_dbus_method_invocation_return_value(inv, g_variant_new("(b)", TRUE));
    }
  }

  static void on_script(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                        const gchar* method, GVariant*, GDBusMethodInvocation* inv,
                        gpointer self_ptr) {
    auto* self = static_cast<FakeKwin*>(self_ptr);
    self->record(std::string(method) + " " + path);
    // The script runs before run itself is answered, so its call back normally goes out ahead of
    // that reply and the probe has to be listening by then.
    if (g_strcmp0(method, "run") == 0 && self->mode_ != Mode::kSilentRun) self->run_script();
    g_dbus_method_invocation_return_value(inv, nullptr);
  }

  struct CallBack {
    FakeKwin* self;
    // Six strings in the order in which the script passes them: service, path, interface, method,
    // token, answer.
    std::vector<std::string> args;
  };

  static void call_dbus(const char* service, const char* path, const char* interface,
                        const char* method, const char* token, const char* arg,
                        gpointer user_data) {
    auto* cb = static_cast<CallBack*>(user_data);
    // Only stores the arguments. Sending waits until the script has ended, when run_script()
    // decides who calls back and in what order.
    cb->args = {service, path, interface, method, token, arg};
  }

  void run_script() {
    JSCContext* js = jsc_context_new();
    CallBack cb{this, {}};
    // Declared with exactly six string parameters, to match call_dbus(). `cb` lives on this stack
    // frame, which is enough because the script runs to its end within the evaluate call.
    JSCValue* fn = jsc_value_new_function(
        js, "callDBus", G_CALLBACK(call_dbus), &cb, nullptr, G_TYPE_NONE, 6, G_TYPE_STRING,
        G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING, G_TYPE_STRING);
    jsc_context_set_value(js, "callDBus", fn);
    g_object_unref(fn);
    // Puts `workspace` in front as a global variable, which is where a script in KWin would find
    // it.
    std::string program = "var workspace = " + workspace_js_ + ";\n" + last_script();
    JSCValue* result = jsc_context_evaluate(js, program.c_str(), -1);
    g_object_unref(result);
    if (JSCException* e = jsc_context_get_exception(js)) {
      // Logged as a call, so a broken script shows up in the failure messages that print calls().
      record(std::string("script error ") + jsc_exception_get_message(e));
    }
    g_object_unref(js);
    // A script that made no call back sends nothing, and the query is left to run into its limit.
    if (cb.args.size() != 6) return;
    if (mode_ == Mode::kSpoofed && other_ != nullptr) {
      // The made-up answer goes first; KWin's own follows once it has been refused or taken.
      std::string fake =
          R"({"id":"x","caption":"spoof","resourceClass":"Spoof","pid":1,"x":0,"y":0,"width":1,"height":1})";
      // On the heap, since the reply arrives after this function has returned. The forged call
      // uses the real path and token, so the sender is all that gives it away.
      auto* pending = new CallBack{this, cb.args};
      g_dbus_connection_call(
          other_, cb.args[0].c_str(), cb.args[1].c_str(), cb.args[2].c_str(), cb.args[3].c_str(),
          g_variant_new("(ss)", cb.args[4].c_str(), fake.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
          5000, nullptr,
          [](GObject* source, GAsyncResult* res, gpointer p) {
            std::unique_ptr<CallBack> cb(static_cast<CallBack*>(p));
            VariantGuard r(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr));
            // An error reply counts as refused. Only after this entry is the real answer sent, so
            // a test that has the answer also finds the entry.
            cb->self->record(r.v == nullptr ? "spoof refused" : "spoof accepted");
            cb->self->call_back(cb->args);
          },
          pending);
      return;
    }
    if (mode_ == Mode::kOtherToken) {
      // Sent from KWin's own connection and to the same method, so here the token is all that
      // marks the answer as foreign.
      auto other = cb.args;
      other[4] = "another-query";
      other[5] =
          R"({"id":"x","caption":"other","resourceClass":"Other","pid":1,"x":0,"y":0,"width":1,"height":1})";
      call_back(other);
    }
    call_back(cb.args);
  }

  // Like KWin's callDBus: an asynchronous call whose reply nobody waits for.
  void call_back(const std::vector<std::string>& a) {
    g_dbus_connection_call(conn_, a[0].c_str(), a[1].c_str(), a[2].c_str(), a[3].c_str(),
                           g_variant_new("(ss)", a[4].c_str(), a[5].c_str()), nullptr,
                           G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr, nullptr);
  }

  Mode mode_;
  std::string workspace_js_;
  std::thread thread_;
  // Guards the two flags, the call log and the script's path and text, which the test's thread
  // reads.
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool owned_ = false;
  std::vector<std::string> calls_;
  std::string script_path_;
  std::string script_;
  // Created on the thread before ready_ is set, so the destructor may use the context and the
  // loop.
  GMainContext* ctx_ = nullptr;
  GMainLoop* loop_ = nullptr;
  GDBusConnection* conn_ = nullptr;
  GDBusConnection* other_ = nullptr;
  GDBusNodeInfo* scripting_info_ = nullptr;
  GDBusNodeInfo* script_info_ = nullptr;
  // Used on the fake's thread only, like next_id_, and so not locked.
  std::vector<GDBusMethodInvocation*> held_;
  int next_id_ = 0;
};

// A stand-in for a session bus on a Unix socket of its own. It accepts every connection, and
// then either never says a word, or takes the client through the bus's SASL EXTERNAL
// authentication as dbus-daemon does (for the uid of this process) and is silent from then
// on: whatever the client sends after BEGIN, the bus Hello included, is read and never
// answered.
class StandInBus {
 public:
  enum class Mode { kNeverAuthenticates, kAuthenticatesThenSilent };

  // The socket listens before the thread starts, so the address is usable as soon as the object
  // exists.
  explicit StandInBus(Mode mode) : mode_(mode) {
    const std::string path = (dir_.path() / "bus").string();
    listen_fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (listen_fd_ < 0 ||
        ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listen_fd_, 8) != 0 || ::pipe2(stop_, O_CLOEXEC) != 0) {
      throw std::runtime_error("stand-in bus socket");
    }
    address_ = "unix:path=" + path;
    thread_ = std::thread([this] { serve(); });
  }

  // Closing the pipe's write end wakes the poll in serve(). After the join nobody else uses
  // clients_, so the remaining connections can be closed here.
  ~StandInBus() {
    ::close(stop_[1]);
    thread_.join();
    for (const Client& c : clients_) ::close(c.fd);
    ::close(stop_[0]);
    ::close(listen_fd_);
  }

  const std::string& address() const { return address_; }
  // Connections that were accepted, that got through BEGIN, and that are still open.
  int accepted() const { return accepted_.load(); }
  int authenticated() const { return authenticated_.load(); }
  int open() const { return open_.load(); }

 private:
  // `in` holds bytes that do not yet form a whole line. `nul_seen` is for the single zero byte
  // with which D-Bus authentication opens.
  struct Client {
    int fd;
    std::string in;
    bool nul_seen = false;
    bool begun = false;
  };

  void serve() {
    while (true) {
      // Rebuilt in each round with the stop pipe at 0, the listener at 1 and clients from 2, so
      // entry i belongs to clients_[i - 2].
      std::vector<pollfd> fds{{stop_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
      for (const Client& c : clients_) fds.push_back({c.fd, POLLIN, 0});
      if (::poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[0].revents != 0) return;  // the write end was closed: stop
      if (fds[1].revents & POLLIN) {
        int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
          // The new client has no entry in `fds` yet and is first read in the next round. Adding
          // it before the loop below also means that no reference into the vector is held while it
          // may grow.
          clients_.push_back({fd, {}});
          ++accepted_;
          ++open_;
        }
      }
      for (size_t i = 2; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        Client& c = clients_[i - 2];
        char buf[4096];
        ssize_t n = ::read(c.fd, buf, sizeof buf);
        // End of file and errors are caught first, so `n` is positive when it becomes a length.
        if (n <= 0 || !take(c, std::string_view(buf, static_cast<size_t>(n)))) {
          ::close(c.fd);
          // Only marked here and erased after the loop. Erasing at once would shift the later
          // clients away from their poll entries.
          c.fd = -1;
          --open_;
        }
      }
      std::erase_if(clients_, [](const Client& c) { return c.fd < 0; });
    }
  }

  // Handles what a client sent; false to drop the connection.
  bool take(Client& c, std::string_view bytes) {
    // True keeps the connection open while the bytes are thrown away, which is how the bus stays
    // silent.
    if (mode_ == Mode::kNeverAuthenticates || c.begun) return true;
    c.in.append(bytes);
    if (!c.nul_seen) {
      if (c.in.empty()) return true;
      if (c.in[0] != '\0') return false;
      c.nul_seen = true;
      c.in.erase(0, 1);
    }
    // Handles each complete line and keeps the rest for the next read: "BEG" stays in `in` until
    // "IN" and the line end arrive. The loop stops at BEGIN, since what follows it is no longer
    // lines of text.
    for (size_t end; !c.begun && (end = c.in.find("\r\n")) != std::string::npos;) {
      const std::string line = c.in.substr(0, end);
      c.in.erase(0, end + 2);
      if (!answer(c, line)) return false;
    }
    // Drops a client that piles up this much text without ending a line.
    return c.in.size() < 16384;
  }

  bool answer(Client& c, const std::string& line) {
    // EXTERNAL carries the uid as decimal text in hex: uid 1000 is "1000" and becomes "31303030".
    const std::string uid_hex = hex(std::to_string(::getuid()));
    std::string reply;
    if (line == "AUTH EXTERNAL " + uid_hex) {
      reply = "OK 0123456789abcdef0123456789abcdef";
    } else if (line.rfind("AUTH", 0) == 0) {
      // Any other AUTH, a bare one included, is told which mechanism would be accepted, so the
      // client can try again.
      reply = "REJECTED EXTERNAL";
    } else if (line == "NEGOTIATE_UNIX_FD") {
      reply = "AGREE_UNIX_FD";
    } else if (line == "BEGIN") {
      c.begun = true;
      ++authenticated_;
      // BEGIN gets no reply in the protocol. From here on take() ignores whatever this client
      // sends.
      return true;
    } else {
      reply = "ERROR";
    }
    reply += "\r\n";
    // A partial send counts as failure and drops the client. MSG_NOSIGNAL keeps a client that has
    // gone away from ending the test with SIGPIPE.
    return ::send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(reply.size());
  }

  static std::string hex(const std::string& text) {
    std::string out;
    // Unsigned, so that a byte above 127 is not sign-extended and still prints as two digits.
    for (unsigned char ch : text) {
      char pair[3];
      std::snprintf(pair, sizeof pair, "%02x", ch);
      out += pair;
    }
    return out;
  }

  Mode mode_;
  testing::TempDir dir_;
  std::string address_;
  int listen_fd_ = -1;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  std::vector<Client> clients_;  // the serving thread's own
  // The counters are written by the serving thread and read by the test, hence atomic.
  std::atomic<int> accepted_{0};
  std::atomic<int> authenticated_{0};
  std::atomic<int> open_{0};
};

// The caption has characters outside ASCII and y has a fraction, so both must survive the way
// through script, D-Bus and parser. The pid is the test's own, so the executable path can be
// checked.
std::string kwin6_workspace() {
  return "{activeWindow: {internalId: '{0b6c-42}', caption: 'Über – notes', resourceClass: "
         "'org.kde.konsole', pid: " +
         std::to_string(getpid()) + ", frameGeometry: {x: 10, y: -20.5, width: 800, height: 600}}}";
}

class KwinTest : public ::testing::Test {
 protected:
  testing::DbusSession bus_;
};

TEST_F(KwinTest, Kwin6AnswersTheActiveWindowAndTheScriptIsUnloaded) {
  FakeKwin kwin(bus_.address(), FakeKwin::Mode::kKwin6, kwin6_workspace());
  auto w = probes::kwin_active_window(bus_.address());
  ASSERT_TRUE(w.ok()) << w.error() << " calls: " << ::testing::PrintToString(kwin.calls());
  EXPECT_EQ(w->window_id, "{0b6c-42}");
  EXPECT_EQ(w->title, "Über – notes");
  EXPECT_EQ(w->class_name, "org.kde.konsole");
  EXPECT_EQ(w->pid, static_cast<uint32_t>(getpid()));
  EXPECT_EQ(w->exe_path, std::filesystem::read_symlink("/proc/self/exe"));
  EXPECT_EQ(w->x, 10);
  EXPECT_EQ(w->y, -20.5);
  EXPECT_EQ(w->width, 800);
  EXPECT_EQ(w->height, 600);

  // The script is unloaded by its name; no object path is called but the one it ran.
  ASSERT_TRUE(testing::eventually([&] { return kwin.calls().size() >= 3; }));
  auto calls = kwin.calls();
  ASSERT_EQ(calls.size(), 3u) << ::testing::PrintToString(calls);
  EXPECT_EQ(calls[0].rfind("loadScript corvane-active-window-", 0), 0u);
  EXPECT_EQ(calls[1], "run /Scripting/Script1");
  // substr(11) cuts off "loadScript " and leaves the name, so load and unload must use the same
  // one.
  EXPECT_EQ(calls[2], "unloadScript " + calls[0].substr(11));
  // The probe also removes the script file that it wrote.
  EXPECT_FALSE(std::filesystem::exists(kwin.script_path()));
}

TEST_F(KwinTest, Kwin5NamesAndByteArrayClass) {
  // KWin 5 hands the class over as a byte array and the geometry as `geometry`.
  FakeKwin kwin(bus_.address(), FakeKwin::Mode::kKwin5,
                "{activeClient: {internalId: 'u', caption: 'Doc', resourceClass: new "
                "Uint8Array([102, 105, 114, 101, 102, 111, 120]).buffer, pid: 0, geometry: {x: 1, "
                "y: 2, width: 3, height: 4}}}");
  auto w = probes::kwin_active_window(bus_.address());
  ASSERT_TRUE(w.ok()) << w.error() << " calls: " << ::testing::PrintToString(kwin.calls());
  EXPECT_EQ(w->class_name, "firefox");
  EXPECT_EQ(w->title, "Doc");
  EXPECT_EQ(w->pid, 0u);
  // With pid 0 there is no process to look up, so the path stays empty and the query still
  // succeeds.
  EXPECT_TRUE(w->exe_path.empty());
  EXPECT_EQ(w->height, 4);
  EXPECT_TRUE(kwin.has_call("run /1"));
}

TEST_F(KwinTest, NoActiveWindowIsAFailure) {
  FakeKwin kwin(bus_.address(), FakeKwin::Mode::kKwin6, "{activeWindow: null}");
  auto w = probes::kwin_active_window(bus_.address());
  EXPECT_FALSE(w.ok());
  // Load, run and unload all take place even though there is no window to report.
  ASSERT_TRUE(testing::eventually([&] { return kwin.calls().size() >= 3; }));
}

TEST_F(KwinTest, ANumberStillHeldByAnotherScriptIsNeverRun) {
  FakeKwin kwin(bus_.address(), FakeKwin::Mode::kReusedId, kwin6_workspace());
  const auto start = Clock::now();
  auto w = probes::kwin_active_window(bus_.address());
  ASSERT_TRUE(w.ok()) << w.error() << " calls: " << ::testing::PrintToString(kwin.calls());
  // The taken number must be noticed at once and answered with a second load, not by waiting for a
  // script that never calls back.
  EXPECT_LT(Clock::now() - start, probes::kKwinTimeLimit / 2);
  EXPECT_EQ(w->class_name, "org.kde.konsole");
  // Five calls make up this path: two loads, one run and two unloads.
  ASSERT_TRUE(testing::eventually([&] { return kwin.calls().size() >= 5; }));
  auto calls = kwin.calls();
  ASSERT_EQ(calls.size(), 5u) << ::testing::PrintToString(calls);
  const std::string first = calls[0].substr(11), second = calls[1].substr(11);
  // Each load uses a fresh name, so each unload below can mean only one of them.
  EXPECT_NE(first, second);
  EXPECT_EQ(calls[2], "run /Scripting/Script2");
  // Both loads are undone by their own names, and the other client's script is left alone.
  EXPECT_TRUE(kwin.has_call("unloadScript " + first));
  EXPECT_TRUE(kwin.has_call("unloadScript " + second));
  EXPECT_FALSE(kwin.has_call("run /Scripting/Script1"));
}

// The forged answer has the right token and arrives first, and it must neither be taken nor end
// the query.
TEST_F(KwinTest, OnlyKwinMayAnswer) {
  FakeKwin kwin(bus_.address(), FakeKwin::Mode::kSpoofed, kwin6_workspace());
  auto w = probes::kwin_active_window(bus_.address());
  ASSERT_TRUE(w.ok()) << w.error();
  EXPECT_EQ(w->class_name, "org.kde.konsole");
  EXPECT_TRUE(kwin.has_call("spoof refused"));
}

TEST_F(KwinTest, AnAnswerWithoutTheQueryTokenIsIgnored) {
  FakeKwin kwin(bus_.address(), FakeKwin::Mode::kOtherToken, kwin6_workspace());
  auto w = probes::kwin_active_window(bus_.address());
  ASSERT_TRUE(w.ok()) << w.error();
  // The answer with the wrong token arrived first, so the query must have gone on listening after
  // it.
  EXPECT_EQ(w->class_name, "org.kde.konsole");
}

TEST_F(KwinTest, SilentKwinCostsAtMostTheTimeLimit) {
  for (auto mode : {FakeKwin::Mode::kSilentLoad, FakeKwin::Mode::kSilentRun}) {
    FakeKwin kwin(bus_.address(), mode, kwin6_workspace());
    const auto start = Clock::now();
    auto w = probes::kwin_active_window(bus_.address(), milliseconds(1000));
    const auto took = Clock::now() - start;
    EXPECT_FALSE(w.ok());
    // Slightly below the 1000 ms limit to allow for timer rounding. The upper bound leaves room
    // for a slow machine.
    EXPECT_GE(took, milliseconds(950));
    EXPECT_LT(took, milliseconds(4000));
    // The script is unloaded even after a load that was never answered.
    EXPECT_TRUE(testing::eventually([&] {
      auto calls = kwin.calls();
      // The unload has to be the last call in both modes, whether or not a script number was ever
      // received.
      return !calls.empty() && calls.back().rfind("unloadScript ", 0) == 0;
    })) << ::testing::PrintToString(kwin.calls());
  }
}

// A bus that accepts and then never answers, before or after the authentication: the query
// ends within its limit and leaves no connection open behind it.
TEST(KwinSilentBus, CostsAtMostTheTimeLimit) {
  for (auto mode :
       {StandInBus::Mode::kNeverAuthenticates, StandInBus::Mode::kAuthenticatesThenSilent}) {
    const bool authenticates = mode == StandInBus::Mode::kAuthenticatesThenSilent;
    SCOPED_TRACE(authenticates ? "authenticates, then silent" : "never authenticates");
    // A new bus for each mode, so its counters start at zero.
    StandInBus bus(mode);
    const auto start = Clock::now();
    auto w = probes::kwin_active_window(bus.address(), milliseconds(1000));
    const auto took = Clock::now() - start;
    ASSERT_FALSE(w.ok());
    // The step that was waiting when the limit came.
    EXPECT_EQ(w.error().rfind(authenticates ? "Hello: " : "connect: ", 0), 0u) << w.error();
    EXPECT_GE(took, milliseconds(950)) << w.error();
    EXPECT_LT(took, milliseconds(4000)) << w.error();
    // One connection in total, so the query does not try again within its limit.
    EXPECT_EQ(bus.accepted(), 1);
    EXPECT_EQ(bus.authenticated(), authenticates ? 1 : 0);
    EXPECT_TRUE(testing::eventually([&] { return bus.open() == 0; }, std::chrono::seconds(2)))
        << "the query's connection stayed open";
  }
}

TEST_F(KwinTest, NoKwinOnTheBusOrNoBus) {
  // A bus without KWin is a failed result, and so is an address with no socket behind it.
  auto w = probes::kwin_active_window(bus_.address());
  EXPECT_FALSE(w.ok());
  testing::TempDir dir;
  auto none = probes::kwin_active_window("unix:path=" + (dir.path() / "no-bus").string());
  EXPECT_FALSE(none.ok());
}

TEST_F(KwinTest, OnWaylandKwinAnswersFirst) {
  FakeKwin kwin(bus_.address(), FakeKwin::Mode::kKwin6, kwin6_workspace());
  testing::TempDir runtime;
  probes::ProbeEnv env;
  env.wayland_display = "wayland-0";
  // Hyprland is set up as a candidate too, but KWin's answer ends the choice before it matters.
  env.hyprland_instance_signature = "sig";
  env.xdg_runtime_dir = runtime.path().string();
  env.dbus_session_bus_address = bus_.address();
  auto w = probes::choose_active_window(env, probes::system_window_backends());
  ASSERT_TRUE(w);
  EXPECT_EQ(w->class_name, "org.kde.konsole");
}

TEST(SessionBusAddress, VariableThenRuntimeBusSocket) {
  testing::TempDir runtime;
  probes::ProbeEnv env;
  EXPECT_FALSE(probes::session_bus_address(env));
  env.xdg_runtime_dir = runtime.path().string();
  // The fallback address is offered only when <runtime>/bus exists. The plain file made next is
  // enough for that.
  EXPECT_FALSE(probes::session_bus_address(env));  // no socket there
  { std::ofstream(runtime.path() / "bus"); }
  EXPECT_EQ(probes::session_bus_address(env), "unix:path=" + (runtime.path() / "bus").string());
  // The variable wins over the socket in the runtime directory and is returned unchanged, without
  // a check that its path exists.
  env.dbus_session_bus_address = "unix:path=/run/x";
  EXPECT_EQ(probes::session_bus_address(env), "unix:path=/run/x");
}

TEST(KwinAnswer, ParsesTheScriptRecord) {
  auto w = probes::parse_kwin_answer(
      R"({"id":"a","caption":"t","resourceClass":"c","pid":-1,"x":1.5,"y":2,"width":3,"height":4})");
  ASSERT_TRUE(w.ok()) << w.error();
  // A negative pid becomes 0 and the window is kept, whereas the Hyprland parser refuses such an
  // answer.
  EXPECT_EQ(w->pid, 0u);  // an unknown owner
  EXPECT_EQ(w->x, 1.5);
  // A record that is empty or lacks fields fails as a whole and does not give a half-filled
  // window.
  EXPECT_FALSE(probes::parse_kwin_answer("{}").ok());
  EXPECT_FALSE(probes::parse_kwin_answer(R"({"id":"a"})").ok());
  EXPECT_FALSE(probes::parse_kwin_answer("not json").ok());
}

}  // namespace
}  // namespace corvane
