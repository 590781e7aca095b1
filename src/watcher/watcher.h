// Watcher: the shared tracking state, and the sampling thread that writes it.
//
// Each field of Watcher is an atomic of its own, read and written with plain loads and
// stores (no lock, no read-modify-write); a reader may see fields from different passes.
#pragma once

#include <atomic>
#include <memory>

#include "common/clock.h"

namespace corvane {

class Store;

struct Watcher {
  std::atomic<Timestamp> last_sample_ts{0};
  std::atomic<Timestamp> presence_start{0};
  std::atomic<Timestamp> presence_end{0};
  std::atomic<bool> tracking_enabled{false};
  std::atomic<bool> paused{false};
  std::atomic<bool> titles_visible{false};
};

// Starts the sampling thread (never joined) and returns at once. Throws FatalError
// "failed to spawn thread" when the thread cannot be created.
void spawn_watcher(std::shared_ptr<Store> store, std::shared_ptr<Watcher> watcher);

}  // namespace corvane
