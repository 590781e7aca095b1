/*
 * Starts one pthread with the requested stack size, lets it call the given function and blocks
 * until it ends, turning setup failures into error results.
 */
#include "platform/thread.h"

#include <pthread.h>

#include "common/fatal.h"

namespace corvane::platform {

Result<void> run_joined_thread(size_t stack_bytes, const std::function<void()>& body) {
  pthread_attr_t attr;
  int rc = pthread_attr_init(&attr);
  if (rc != 0) return err(errno_text(rc));
  rc = pthread_attr_setstacksize(&attr, stack_bytes);
  if (rc != 0) {
    pthread_attr_destroy(&attr);
    return err(errno_text(rc));
  }
  pthread_t thread;
  auto start = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The thread receives a pointer, not a copy; the join below keeps body alive for as long as it
  // is used.
  rc = pthread_create(&thread, &attr, start, const_cast<std::function<void()>*>(&body));
  pthread_attr_destroy(&attr);
  if (rc != 0) return err(errno_text(rc));
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace corvane::platform
