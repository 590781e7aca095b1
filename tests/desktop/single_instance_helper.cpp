// A program that takes the single-instance guard as the agent does and reports what
// happened to the file named by CORVANE_TEST_OUT, one line per event:
//   "role:primary", "role:handed-over", "role:no-bus";
//   "call:<thread>|<arg>|...|cwd=<dir>" for each later launch, <thread> being "bus-thread"
//   when the handler ran on a thread other than the main one.
// CORVANE_TEST_CWD, when set, is the folder to work in. A primary instance waits until it is
// stopped; the others exit with 0 (handed over) or 3 (no bus).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/single_instance.h"

namespace {

std::mutex out_mu;

void report(const std::string& line) {
  std::lock_guard<std::mutex> lock(out_mu);
  FILE* f = std::fopen(std::getenv("CORVANE_TEST_OUT"), "a");
  if (f == nullptr) return;
  std::fprintf(f, "%s\n", line.c_str());
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* dir = std::getenv("CORVANE_TEST_CWD")) {
    if (chdir(dir) != 0) return 2;
  }
  const std::thread::id main_thread = std::this_thread::get_id();
  std::vector<std::string> args(argv, argv + argc);
  using corvane::platform::InstanceRole;
  InstanceRole role = corvane::platform::acquire_single_instance(
      args, corvane::platform::current_dir_text(),
      [main_thread](const std::vector<std::string>& later, const std::string& cwd) {
        std::string line =
            std::this_thread::get_id() == main_thread ? "call:main" : "call:bus-thread";
        for (const std::string& a : later) line += "|" + a;
        report(line + "|cwd=" + cwd);
      });
  switch (role) {
    case InstanceRole::kPrimary:
      report("role:primary");
      // The main thread never serves a loop: later launches are served by the guard alone.
      while (true) pause();
    case InstanceRole::kHandedOver:
      report("role:handed-over");
      return 0;
    case InstanceRole::kNoBus:
      report("role:no-bus");
      return 3;
  }
  return 1;
}
