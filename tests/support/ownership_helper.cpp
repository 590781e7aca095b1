// A test program for the owner of a test program's processes. Each test starts what tests
// start (a display kept to the end and never destroyed, a bus, a child in its own process
// group, a daemon in its own session whose parent has already gone), writes their process
// ids to the file named by OWNERSHIP_PIDS followed by "ready", and ends as its name says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "support.h"

namespace corvane::testing {
namespace {

// A daemon as a service starts one: in a session of its own, its parent ended.
pid_t start_daemon() {
  TempDir dir;
  const std::string file = (dir.path() / "pid").string();
  run({"sh", "-c", "setsid sleep 600 </dev/null >/dev/null 2>&1 & echo $! > " + file});
  return std::stoi(read_file(file));
}

struct Started {
  Xvfb* suite_display = new Xvfb;
  DbusSession bus;
  Process child{{"sleep", "600"}};
  pid_t daemon = start_daemon();

  Started() {
    std::ofstream out(std::getenv("OWNERSHIP_PIDS"), std::ios::app);
    for (pid_t pid : {suite_display->pid(), bus.pid(), child.pid(), daemon}) out << pid << "\n";
    out << "ready\n";
  }
};

void no_core() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
}

TEST(Ends, Passing) { Started started; }

TEST(Ends, FailedAssertion) {
  Started started;
  ASSERT_TRUE(false) << "fails on purpose";
}

TEST(Ends, Exit) {
  Started started;
  std::exit(3);
}

TEST(Ends, Abort) {
  Started started;
  no_core();
  std::abort();
}

TEST(Ends, Killed) {
  Started started;
  raise(SIGKILL);
}

// Waits to be stopped from outside.
TEST(Ends, Terminated) {
  Started started;
  sleep_ms(60000);
}

}  // namespace
}  // namespace corvane::testing
