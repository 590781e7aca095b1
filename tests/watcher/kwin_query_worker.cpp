// One of several processes that ask the same KWin at once: runs COUNT window queries on the
// bus at ADDRESS and prints "failed F slowest_ms S", then the first error, if any.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "watcher/probes/probes.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: kwin_query_worker ADDRESS COUNT EXPECTED_PID\n");
    return 2;
  }
  const std::string address = argv[1];
  const int count = std::atoi(argv[2]);
  const auto expected_pid = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
  int failed = 0;
  double slowest_ms = 0;
  std::string first_error;
  for (int i = 0; i < count; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto w = corvane::probes::kwin_active_window(address);
    const double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (ms > slowest_ms) slowest_ms = ms;
    std::string problem;
    if (!w.ok()) {
      problem = w.error();
    } else if (w->pid != expected_pid) {
      problem = "pid " + std::to_string(w->pid);
    }
    if (!problem.empty()) {
      ++failed;
      if (first_error.empty()) first_error = problem;
    }
  }
  std::printf("failed %d slowest_ms %.1f\n%s\n", failed, slowest_ms, first_error.c_str());
  return 0;
}
