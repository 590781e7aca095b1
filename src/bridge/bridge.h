// The loopback HTTP bridge on 127.0.0.1 and its shared state.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/clock.h"

namespace corvane {

class AppHandle;
class Store;
struct Watcher;

// The bridge's shared state. `port` is fixed at start; `last_web_span_ts` is read and written
// atomically without a lock (0 = never).
struct BridgeState {
  explicit BridgeState(uint16_t p) : port(p) {}
  const uint16_t port;
  std::atomic<Timestamp> last_web_span_ts{0};

  // A new state with the port of CORVANE_BRIDGE_PORT (default 43117).
  static std::shared_ptr<BridgeState> from_env();
};

// Starts the bridge thread (never joined) and returns at once. Throws FatalError
// "failed to spawn thread" when the thread cannot be created.
void spawn_bridge(std::shared_ptr<AppHandle> app, std::shared_ptr<Store> store,
                  std::shared_ptr<Watcher> watcher, std::shared_ptr<BridgeState> state);

}  // namespace corvane
