// The registry of shared states, and PendingDeepLink.
//
// StateRegistry maps a type to one shared instance. The first registration of a type wins;
// a later one is refused and changes nothing. All methods are safe from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>

namespace corvane {

class StateRegistry {
 public:
  // Registers `state` for T. Returns false, keeping the first instance, when T is taken.
  template <typename T>
  bool manage(std::shared_ptr<T> state) {
    std::lock_guard<std::mutex> lock(mu_);
    return states_.emplace(std::type_index(typeid(T)), std::move(state)).second;
  }

  // The instance registered for T, or nullptr.
  template <typename T>
  std::shared_ptr<T> get() const {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) return nullptr;
    return std::static_pointer_cast<T>(it->second);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> states_;
};

// The latest deep-link URL that the web application has not taken yet. Its lock is held
// only while the value is replaced or taken.
class PendingDeepLink {
 public:
  // Replaces the waiting value (a value not yet taken is dropped).
  void replace(std::string url) {
    std::lock_guard<std::mutex> lock(mu_);
    url_ = std::move(url);
  }
  // Takes the waiting value and leaves none.
  std::optional<std::string> take() {
    std::lock_guard<std::mutex> lock(mu_);
    std::optional<std::string> out = std::move(url_);
    url_.reset();
    return out;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> url_;
};

}  // namespace corvane
