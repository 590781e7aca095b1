// The single-instance guard with real processes on a private session bus.
#include "platform/single_instance.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support.h"

namespace corvane {
namespace {

using testing::DbusSession;
using testing::Process;
using testing::TempDir;
using Strings = std::vector<std::string>;

// Also the first argument of every launch, so it opens each expected "call:" line.
const std::string kHelper = CORVANE_SINGLE_INSTANCE_HELPER;

// A file that does not exist yet gives no lines, so callers can poll before the helper has written
// anything.
Strings lines_of(const std::filesystem::path& p) {
  std::ifstream in(p);
  Strings out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool has_line(const std::filesystem::path& p, const std::string& line) {
  for (const std::string& l : lines_of(p)) {
    if (l == line) return true;
  }
  return false;
}

class SingleInstance : public ::testing::Test {
 protected:
  Process::Env env(const std::filesystem::path& out, const std::filesystem::path& cwd = {}) {
    Process::Env e{{"DBUS_SESSION_BUS_ADDRESS", bus_.address()},
                   {"CORVANE_TEST_OUT", out.string()}};
    // Without a folder the variable stays unset and the helper does not change directory.
    if (!cwd.empty()) e["CORVANE_TEST_CWD"] = cwd.string();
    return e;
  }

  // Starts the running instance and waits until it owns the name.
  std::unique_ptr<Process> start_primary() {
    // The wait matters: a launch made before the name is owned could become the primary itself and
    // then never exit.
    auto p = std::make_unique<Process>(Strings{kHelper}, env(primary_out()));
    EXPECT_TRUE(testing::eventually([&] { return has_line(primary_out(), "role:primary"); }))
        << ::testing::PrintToString(lines_of(primary_out()));
    return p;
  }

  // Runs a later launch to its end; its exit code.
  std::optional<int> launch(const Strings& args, const std::filesystem::path& cwd) {
    // Every launch appends to the same "later.out", so two launches in one test leave two role
    // lines there.
    Process later(args, env(dir_.path() / "later.out", cwd));
    return later.wait(std::chrono::seconds(30));
  }

  std::filesystem::path primary_out() const { return dir_.path() / "primary.out"; }

  DbusSession bus_;
  TempDir dir_;
};

TEST_F(SingleInstance, LaterLaunchesHandOverTheirArgumentsAndDirectoryAndExitWithZero) {
  auto primary = start_primary();
  std::filesystem::path work = dir_.path() / "work dir";
  std::filesystem::create_directories(work);

  EXPECT_EQ(launch({kHelper, "corvane://auth?code=1"}, work), 0);
  EXPECT_EQ(launch({kHelper, "two", "args here"}, dir_.path()), 0);
  // Read once, without polling, so the handler must have reported before the later launch exited.
  // The spaces in "work dir" and "args here" show that neither text is split on the way.
  EXPECT_EQ(lines_of(primary_out()),
            (Strings{"role:primary",
                     "call:bus-thread|" + kHelper + "|corvane://auth?code=1|cwd=" + work.string(),
                     "call:bus-thread|" + kHelper + "|two|args here|cwd=" + dir_.path().string()}));
  EXPECT_EQ(lines_of(dir_.path() / "later.out"), (Strings{"role:handed-over", "role:handed-over"}));
  EXPECT_TRUE(primary->running());
}

TEST_F(SingleInstance, TextThatIsNotUtf8ArrivesReplacedOrEmpty) {
  auto primary = start_primary();
  // The byte 0xFF never occurs in valid UTF-8. In the argument it arrives as U+FFFD (bytes EF BF
  // BD), so "a\xffz" keeps its other letters, while a folder with such a name arrives as an empty
  // cwd.
  std::filesystem::path odd = dir_.path() / "bad\xff";
  std::filesystem::create_directories(odd);
  EXPECT_EQ(launch({kHelper, "a\xffz"}, odd), 0);
  EXPECT_TRUE(testing::eventually([&] {
    return has_line(primary_out(), "call:bus-thread|" + kHelper + "|a\xEF\xBF\xBDz|cwd=");
  })) << ::testing::PrintToString(lines_of(primary_out()));
}

TEST_F(SingleInstance, TheNameComesFromTheIdentifierAndIsFreedWithTheProcess) {
  auto primary = start_primary();
  EXPECT_EQ(platform::single_instance_bus_name(), "dev.corvane.desktop.SingleInstance");
  EXPECT_EQ(platform::single_instance_object_path(), "/dev/corvane/desktop/SingleInstance");
  primary->stop();
  // With the first instance gone, the next launch becomes the running instance.
  std::filesystem::remove(primary_out());
  // The helper appends to its output, so a "role:primary" line left by the first instance would
  // end this wait at once and prove nothing about the second.
  primary = start_primary();
}

TEST(SingleInstanceWithoutBus, RunsWithoutTheGuard) {
  TempDir dir;
  // The address names a socket that does not exist in the fresh folder, so connecting fails and
  // the helper exits with 3.
  Process p({kHelper}, {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "none").string()},
                        {"CORVANE_TEST_OUT", (dir.path() / "out").string()}});
  EXPECT_EQ(p.wait(std::chrono::seconds(30)), 3);
  EXPECT_EQ(lines_of(dir.path() / "out"), Strings{"role:no-bus"});
}

}  // namespace
}  // namespace corvane
