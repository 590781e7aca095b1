// Nothing a test program starts outlives it, however the program ends: a test program that
// starts a display, a bus, a child and a daemon is ended in each way a test can end, and the
// moment it is seen to end, none of those processes exists any more.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace corvane::testing {
namespace {

using namespace std::chrono_literals;

struct Ending {
  const char* test;
  int status;  // exit code, or -signal
  bool terminate_from_outside;
};

void PrintTo(const Ending& ending, std::ostream* os) { *os << ending.test; }

std::string command_line(const std::string& proc) {
  std::string text = read_file(proc + "/cmdline");
  for (char& c : text) c = c == '\0' ? ' ' : c;
  return text;
}

class OwnershipTest : public ::testing::TestWithParam<Ending> {};

TEST_P(OwnershipTest, NothingItStartedOutlivesIt) {
  const Ending& ending = GetParam();
  TempDir dir;
  const auto pids = dir.path() / "pids";
  Process helper({OWNERSHIP_HELPER, std::string("--gtest_filter=Ends.") + ending.test},
                 {{"OWNERSHIP_PIDS", pids.string()}}, dir.path() / "out", dir.path() / "err");
  ASSERT_TRUE(eventually([&] { return read_file(pids).find("ready") != std::string::npos; }, 30s))
      << read_file(dir.path() / "err");
  if (ending.terminate_from_outside) kill(helper.pid(), SIGTERM);
  const std::optional<int> status = helper.wait(30s);
  ASSERT_TRUE(status.has_value()) << "the test program did not end";
  EXPECT_EQ(*status, ending.status)
      << read_file(dir.path() / "out") << read_file(dir.path() / "err");

  std::istringstream lines(read_file(pids));
  std::string line;
  int seen = 0;
  while (std::getline(lines, line) && line != "ready") {
    ++seen;
    const std::string proc = "/proc/" + line;
    EXPECT_FALSE(std::filesystem::exists(proc))
        << "process " << line << " (" << command_line(proc) << ") outlived the program";
  }
  EXPECT_EQ(seen, 4);
  EXPECT_EQ(read_file(dir.path() / "err").find("killed"), std::string::npos)
      << read_file(dir.path() / "err");
}

INSTANTIATE_TEST_SUITE_P(
    Endings, OwnershipTest,
    ::testing::Values(Ending{"Passing", 0, false}, Ending{"FailedAssertion", 1, false},
                      Ending{"Exit", 3, false}, Ending{"Abort", -SIGABRT, false},
                      Ending{"Killed", -SIGKILL, false}, Ending{"Terminated", -SIGTERM, true}),
    [](const auto& info) { return std::string(info.param.test); });

}  // namespace
}  // namespace corvane::testing
