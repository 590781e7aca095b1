// TaskPool: the worker threads that asynchronous commands run on.
//
// spawn() is safe from any thread and returns at once. Each task holds one worker until it
// returns; tasks beyond the number of workers wait in order. A FatalError that escapes a
// task is written to standard error and ends only that task.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "common/ipc.h"

namespace corvane::platform {

class TaskPool : public TaskRunner {
 public:
  // Up to `workers` threads, started as tasks arrive.
  explicit TaskPool(size_t workers);
  // Drops the tasks that have not started and waits for the running ones.
  ~TaskPool() override;
  TaskPool(const TaskPool&) = delete;
  TaskPool& operator=(const TaskPool&) = delete;

  // Throws FatalError "failed to spawn thread" when no worker runs and none can be started.
  void spawn(std::function<void()> task) override;

 private:
  void work();

  const size_t max_workers_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace corvane::platform
