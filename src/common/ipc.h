// What a command call from a page is made of: its arguments, the responder that answers it
// exactly once, and the task runner that asynchronous commands run on.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "common/json.h"

namespace corvane {

// The arguments of one call: a JSON value (an object, as the page sends it), or a raw byte
// payload, which no command of this program accepts.
struct InvokeArgs {
  json::Value value = json::Value::object();
  bool bytes_payload = false;
};

// Answers one call. Move-only; only the first answer counts, later ones are dropped.
// Safe to move to and use from another thread.
class Responder {
 public:
  // `answer(ok, json)`: ok resolves the page's call with the JSON text, !ok rejects it.
  using Fn = std::function<void(bool ok, std::string json)>;

  Responder() = default;
  explicit Responder(Fn fn) : fn_(std::move(fn)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Resolves with `json`, a JSON text ("null" for a command that returns nothing).
  void resolve(std::string json) { answer(true, std::move(json)); }
  // Rejects with `json`, a JSON text.
  void reject(std::string json) { answer(false, std::move(json)); }
  // Rejects with `text` as a JSON string.
  void reject_text(std::string_view text) { reject(json::quote(text)); }

  bool answered() const { return !fn_; }

 private:
  void answer(bool ok, std::string json) {
    if (!fn_) return;
    Fn fn = std::move(fn_);
    fn_ = nullptr;
    fn(ok, std::move(json));
  }
  Fn fn_;
};

// Runs tasks on worker threads. spawn() returns at once; each task holds a worker until it
// ends. Safe from any thread.
class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void spawn(std::function<void()> task) = 0;
};

}  // namespace corvane
