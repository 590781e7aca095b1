// Whether the agent's own memory stays flat over a long run: 20,000 sampling passes (about
// 28 hours of scripted time) with a scripted clock and probes, writing spans and presence
// intervals to a real store, and 2,000 page calls made through the command dispatcher
// directly, as the shell hands them on. Prints the process's resident memory at the start,
// at every quarter and at the end.
//
//   long_run_bench [PASSES] [CALLS]
#include <malloc.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bridge/bridge.h"
#include "commands/command_clock.h"
#include "commands/commands.h"
#include "common/app_handle.h"
#include "common/json.h"
#include "common/states.h"
#include "null_app.h"
#include "store/store.h"
#include "watcher/watcher.h"

namespace {

using namespace corvane;
using std::chrono::milliseconds;

// The scripted desktop: the time advances 5 s per pass; the focused window changes every
// two minutes among a dozen applications and titles; every 500 passes the user is away for
// 50 passes (idle past the away limit), which closes the presence interval.
class ScriptedEnv final : public WatcherEnv {
 public:
  explicit ScriptedEnv(Timestamp start) : now_(start) {}
  Timestamp now() override { return now_; }
  void sleep(milliseconds d) override {
    now_ += d.count();
    ++pass_;
  }
  Result<milliseconds> idle_time() override {
    return milliseconds(pass_ % 500 >= 450 ? 200000 : 1000);
  }
  std::optional<ActiveWindow> active_window() override {
    static const char* const kApps[] = {"Firefox", "Code", "Slack", "Terminal"};
    const long block = pass_ / 24;
    ActiveWindow w;
    w.class_name = kApps[block % 4];
    w.title = "(" + std::to_string(block % 5) + ") Document " + std::to_string(block % 3) + " - " +
              w.class_name;
    w.window_id = std::to_string(block % 4);
    w.pid = 1000 + static_cast<uint32_t>(block % 4);
    return w;
  }
  Timestamp current() const { return now_; }

 private:
  Timestamp now_;
  long pass_ = 0;
};

// Runs each task at once on the calling thread.
class InlineTasks final : public TaskRunner {
 public:
  void spawn(std::function<void()> task) override { task(); }
};

long heap_kb() { return static_cast<long>(mallinfo2().uordblks / 1024); }

long rss_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

std::atomic<Timestamp> g_now{0};
Timestamp scripted_now() { return g_now.load(); }

}  // namespace

int main(int argc, char** argv) {
  const long passes = argc > 1 ? std::atol(argv[1]) : 20000;
  const long calls = argc > 2 ? std::atol(argv[2]) : 2000;
  if (passes <= 0 || calls < 0) {
    std::fprintf(stderr, "usage: long_run_bench [PASSES] [CALLS]\n");
    return 2;
  }
  setenv("TZ", "UTC", 1);
  tzset();

  char tmpl[] = "/tmp/corvane-long-run-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::filesystem::path dir = tmpl;

  const Timestamp start = 1767261600000;  // 2026-01-01 10:00 UTC
  ScriptedEnv env(start);
  g_now = start;
  set_command_clock(scripted_now);
  long call_count = 0;
  long failed_calls = 0;
  long rss_start = 0;
  long rss_end = 0;
  {
    auto store = open_store(dir);
    auto watcher = std::make_shared<Watcher>();
    watcher->tracking_enabled = true;
    StateRegistry states;
    states.manage(store);
    states.manage(watcher);
    states.manage(std::make_shared<BridgeState>(43117));
    states.manage(std::make_shared<PendingDeepLink>());
    InlineTasks tasks;
    CommandEnv command_env{states, std::make_shared<bench::NullApp>(), tasks};
    ActivityLoop loop(store, watcher, env);

    // The calls a web application makes while it is open, in turn.
    auto page_call = [&](long i) {
      const std::string day = day_key(env.current());
      const std::string d = json::quote(day);
      const std::pair<const char*, std::string> kinds[] = {
          {"desktop_status", "{}"},
          {"day_envelope", "{\"day\":" + d + "}"},
          {"get_drafts", "{\"day\":" + d + "}"},
          {"pending_activity",
           "{\"day\":" + d + ",\"candidates\":[{\"id\":\"p1\",\"name\":\"Alpha\"}]}"},
          {"generate_drafts", "{\"day\":" + d +
                                  ",\"candidates\":[{\"id\":\"p1\",\"name\":\"Alpha\"}],"
                                  "\"assignments\":[{\"key\":\"code\",\"candidateId\":\"p1\","
                                  "\"confidence\":0.9}]}"},
          {"bridge_info", "{}"},
          {"set_paused", "{\"paused\":false}"},
          {"take_pending_deep_link", "{}"},
          {"shell_version", "{}"},
          {"app_url", "{}"},
      };
      const auto& [name, args_text] = kinds[i % (sizeof(kinds) / sizeof(kinds[0]))];
      auto parsed = json::parse(args_text);
      InvokeArgs args;
      args.value = std::move(parsed.value());
      bool ok = false;
      bool answered = false;
      Responder responder([&](bool o, std::string) {
        ok = o;
        answered = true;
      });
      if (!dispatch_command(name, args, responder, command_env) || !answered || !ok) {
        ++failed_calls;
      }
      ++call_count;
    };

    // Warm up: the first pass and call open the database and the caches.
    loop.run_pass();
    page_call(0);
    rss_start = rss_kb();
    std::printf("long run: %ld sampling passes, %ld page calls through the dispatcher\n", passes,
                calls);
    std::printf("  RSS at start:       %7ld kB  (heap in use %ld kB, of it SQLite's %lld kB)\n",
                rss_start, heap_kb(), static_cast<long long>(sqlite3_memory_used() / 1024));
    const long every = calls > 0 ? std::max(1L, passes / calls) : passes + 1;
    for (long p = 1; p < passes; ++p) {
      loop.run_pass();
      g_now = env.current();
      if (p % every == 0 && call_count < calls) page_call(call_count);
      if (p % (passes / 4 > 0 ? passes / 4 : 1) == 0) {
        std::printf("  RSS after %6ld:    %7ld kB  (heap in use %ld kB)\n", p, rss_kb(), heap_kb());
      }
    }
    while (call_count < calls) page_call(call_count);
    rss_end = rss_kb();
    std::printf(
        "  RSS at end:         %7ld kB  (%+ld kB; heap in use %ld kB, of it SQLite's %lld kB)\n",
        rss_end, rss_end - rss_start, heap_kb(),
        static_cast<long long>(sqlite3_memory_used() / 1024));
    std::printf(
        "  page calls: %ld, failed: %ld; scripted time: %.1f h; stored on the first day: %zu "
        "spans, %zu presence intervals\n",
        call_count, failed_calls, (env.current() - start) / 3600000.0,
        store->spans_for_day(day_key(start)).size(),
        store->presence_for_day(day_key(start)).size());
  }
  std::filesystem::remove_all(dir);
  return failed_calls == 0 ? 0 : 1;
}
