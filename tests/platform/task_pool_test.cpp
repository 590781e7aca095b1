// TaskPool: tasks run beside each other up to the number of workers, and a fatal error ends
// only its own task.
#include "platform/task_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "common/fatal.h"
#include "support.h"

namespace corvane::platform {
namespace {

TEST(TaskPoolTest, EachTaskHoldsAWorkerAndLaterTasksWait) {
  TaskPool pool(2);
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> started{0}, finished{0};
  for (int i = 0; i < 3; ++i) {
    pool.spawn([&, gate] {
      ++started;
      gate.wait();
      ++finished;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return started == 2; }));
  testing::sleep_ms(100);
  EXPECT_EQ(started, 2);  // the third waits for a free worker
  release.set_value();
  EXPECT_TRUE(testing::eventually([&] { return finished == 3; }));
}

TEST(TaskPoolTest, FatalErrorEndsOnlyItsTask) {
  TaskPool pool(1);
  std::atomic<bool> after{false};
  pool.spawn([] { fatal("run spans query", "disk I/O error"); });
  pool.spawn([&] { after = true; });
  EXPECT_TRUE(testing::eventually([&] { return after.load(); }));
}

}  // namespace
}  // namespace corvane::platform
