/*
 * Runs queued tasks on worker threads that are started on demand and kept until destruction.
 * spawn() queues a task, may add a thread and wakes a worker, whose work() loop takes tasks from
 * the front. The queue, idle count and stop flag are shared under mu_.
 */
#include "platform/task_pool.h"

#include <cstdio>
#include <exception>
#include <system_error>

#include "common/fatal.h"

namespace corvane::platform {

TaskPool::TaskPool(size_t workers) : max_workers_(workers == 0 ? 1 : workers) {}

TaskPool::~TaskPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
    queue_.clear();
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void TaskPool::spawn(std::function<void()> task) {
  std::unique_lock<std::mutex> lock(mu_);
  queue_.push_back(std::move(task));
  // Invariant: idle_ counts workers waiting for work; a queued task beyond them needs a new
  // worker while there is room for one.
  if (idle_ < queue_.size() && threads_.size() < max_workers_) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error& e) {
      // With a worker alive the failure is tolerated, since that worker will reach the task; with
      // none, the task is withdrawn before the error is raised.
      if (threads_.empty()) {
        queue_.pop_back();
        fatal("failed to spawn thread", e.what());
      }
    }
  }
  lock.unlock();
  cv_.notify_one();
}

void TaskPool::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    --idle_;
    if (stop_) return;
    std::function<void()> task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    run_guarded([&] {
      try {
        task();
      } catch (const FatalError&) {
        throw;
      } catch (const std::exception& e) {
        std::fprintf(stderr, "task failed: %s\n", e.what());
      }
    });
    // Captured state is destroyed before relocking, so a destructor that calls spawn() cannot
    // deadlock on mu_.
    task = nullptr;
    lock.lock();
  }
}

}  // namespace corvane::platform
