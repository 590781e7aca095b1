// A command fixture: a real store on a temporary file, real Watcher, BridgeState and
// PendingDeepLink, the recording AppHandle, and a task runner with one thread per task.
// Calls go through dispatch_command and wait for their answer.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bridge/bridge.h"
#include "commands/command_clock.h"
#include "commands/commands.h"
#include "common/ipc.h"
#include "common/json.h"
#include "common/log.h"
#include "common/states.h"
#include "recording_app.h"
#include "store/store.h"
#include "support.h"
#include "test_log.h"
#include "watcher/watcher.h"

namespace corvane::testing {

// Runs each task on a thread of its own; joins them all when destroyed.
class ThreadTasks : public TaskRunner {
 public:
  ~ThreadTasks() override {
    std::lock_guard<std::mutex> lock(mu_);
    for (std::thread& t : threads_) t.join();
  }
  void spawn(std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mu_);
    threads_.emplace_back(std::move(task));
  }

 private:
  std::mutex mu_;
  std::vector<std::thread> threads_;
};

struct Answer {
  bool handled = false;
  bool answered = false;
  bool ok = false;
  std::string json;  // the JSON text the call was resolved or rejected with
};

inline std::ostream& operator<<(std::ostream& os, const Answer& a) {
  return os << (a.handled ? "" : "unhandled ") << (a.ok ? "ok " : "rejected ") << a.json;
}

// The JSON text of a rejection with `text`.
inline std::string rejected(std::string_view text) { return json::quote(text); }

// The fixed time that the command clock reads while a test sets it.
inline std::atomic<Timestamp> g_fixed_now{0};
inline Timestamp fixed_now() { return g_fixed_now.load(); }

class CommandTest : public ::testing::Test {
 protected:
  CommandTest() : CommandTest(nullptr) {}
  // Runs the commands on `store`; nullptr opens a new one in dir_.
  explicit CommandTest(std::shared_ptr<Store> store)
      : store_(store ? std::move(store) : open_store(dir_.path())) {
    setenv("TZ", "UTC", 1);
    tzset();
    log_file();
    states_.manage(store_);
    states_.manage(watcher_);
    states_.manage(bridge_);
    states_.manage(pending_);
  }
  ~CommandTest() override { set_command_clock(nullptr); }

  // Makes the command bodies read `now` as the current time.
  void freeze_clock(Timestamp now) {
    g_fixed_now.store(now);
    set_command_clock(fixed_now);
  }

  Answer call(const std::string& name, std::string_view args_json = "{}") {
    auto parsed = json::parse(args_json);
    if (!parsed.ok()) {
      ADD_FAILURE() << "bad test args " << args_json << ": " << parsed.error();
      return {};
    }
    InvokeArgs args;
    args.value = std::move(parsed.value());
    return invoke(name, args);
  }

  Answer call_bytes(const std::string& name) {
    InvokeArgs args;
    args.bytes_payload = true;
    return invoke(name, args);
  }

  // The JSON text a call resolved with; a failure when it was rejected.
  std::string ok(const std::string& name, std::string_view args_json = "{}") {
    Answer a = call(name, args_json);
    EXPECT_TRUE(a.handled && a.ok) << name << " " << args_json << ": " << a;
    return a.json;
  }

  TempDir dir_;
  std::shared_ptr<Store> store_;
  std::shared_ptr<Watcher> watcher_ = std::make_shared<Watcher>();
  std::shared_ptr<BridgeState> bridge_ = std::make_shared<BridgeState>(43117);
  std::shared_ptr<PendingDeepLink> pending_ = std::make_shared<PendingDeepLink>();
  std::shared_ptr<RecordingApp> app_ = std::make_shared<RecordingApp>();
  StateRegistry states_;
  ThreadTasks tasks_;  // after the registry: its threads end before the states go
  CommandEnv env_{states_, app_, tasks_};

 private:
  Answer invoke(const std::string& name, InvokeArgs& args) {
    auto done = std::make_shared<std::promise<std::pair<bool, std::string>>>();
    auto future = done->get_future();
    Responder responder([done](bool ok, std::string json) { done->set_value({ok, json}); });
    Answer a;
    a.handled = dispatch_command(name, args, responder, env_);
    if (!a.handled) {
      a.answered = future.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
      return a;
    }
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << name << " was never answered";
      return a;
    }
    auto [ok, json] = future.get();
    a.answered = true;
    a.ok = ok;
    a.json = json;
    return a;
  }
};

}  // namespace corvane::testing
