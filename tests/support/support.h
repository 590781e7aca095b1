// Test helpers shared by every test folder: temporary folders, and real services started
// for one test (an Xvfb X server, a private D-Bus session bus, a child process).
// Each helper owns what it starts and stops it in its destructor; own_descendants() stops
// whatever is left when the program ends, however it ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace corvane::testing {

// Makes every process this program starts, and every process those start in turn, end before
// the program is seen to end, however it ends: a failed assertion, exit(), a crash, a signal,
// or a helper object that is never destroyed. Call it first thing in main, before any thread
// exists. The program forks once: the child returns and runs the program; the parent adopts
// every orphan below it (a child subreaper), passes on SIGINT, SIGTERM, SIGHUP and SIGQUIT,
// waits for the child, then stops every process still below it (SIGTERM, and SIGKILL for
// what still runs 5 s later), reaps them all and ends as the child ended (its exit code, or
// its signal). Where the kernel refuses a subreaper it returns without forking.
void own_descendants();

// The processes below process `root` in the process tree, parents before their children;
// zombies are left out.
std::vector<pid_t> descendants_of(pid_t root);
// The processes whose parent is `parent` and whose command name starts with `name` (the
// kernel keeps 15 bytes of it).
std::vector<pid_t> child_processes(pid_t parent, const std::string& name);

// A fresh folder under the system's temporary folder, removed with its contents at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A child process. Started with execvp (no shell); stopped with SIGTERM, then SIGKILL.
class Process {
 public:
  // `env` entries replace or add variables of this process's environment; an entry whose
  // value is nullopt removes the variable.
  using Env = std::map<std::string, std::optional<std::string>>;
  Process(const std::vector<std::string>& argv, const Env& env = {},
          const std::filesystem::path& stdout_file = {},
          const std::filesystem::path& stderr_file = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `limit` for the process to end; its exit code, or -signal when killed.
  std::optional<int> wait(std::chrono::milliseconds limit);
  bool running();
  void stop();

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// An Xvfb server on a free display, 1280x1024x24.
class Xvfb {
 public:
  Xvfb();
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;
  const std::string& display() const { return display_; }  // ":N"
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// A private D-Bus session bus, with the system's session configuration or with the
// configuration file `config`.
class DbusSession {
 public:
  explicit DbusSession(const std::filesystem::path& config = {});
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
};

// A tmpfs of `bytes` mounted on a fresh folder for one test; unmounted and removed at the
// end. Mounting needs the right to mount (root): ok() is false otherwise, and error() says
// why, for the test to skip with.
class TmpfsMount {
 public:
  explicit TmpfsMount(size_t bytes);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::filesystem::path& path() const { return dir_.path(); }

  // Remounts the file system read-only (no file may be open for writing); the error text on
  // failure.
  std::optional<std::string> remount_read_only();
  // Takes all free space with one file, until free_space() removes it again.
  void fill();
  void free_space();

 private:
  TempDir dir_;
  std::string options_;  // the mount options, for the remount too
  std::string error_;
};

// The command line that runs `argv` through env(1) with none of this process's environment:
// only the variables of `vars` that have a value.
std::vector<std::string> in_clean_env(const Process::Env& vars,
                                      const std::vector<std::string>& argv);

// Runs argv to its end (no shell) and returns its exit code; -1 when it could not start.
int run(const std::vector<std::string>& argv, const Process::Env& env = {});

void sleep_ms(int ms);

// Polls `pred` every 20 ms until it is true or `limit` passes; returns its last value.
template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    sleep_ms(20);
  }
}

// A free TCP port on 127.0.0.1 (bound and released, so it is free at the moment of return).
int free_port();

// Milliseconds since the epoch of a local wall-clock time, in the process's time zone.
int64_t local_time_ms(int year, int month, int day, int hour, int minute, int second = 0);
// The whole content of the file at `path`; empty when it cannot be read.
std::string read_file(const std::filesystem::path& path);

// Runs `sql` on the SQLite file `db` through a connection of its own, as another program
// would (waiting up to 5 s for a lock). Returns SQLite's message when it fails, else nullopt.
std::optional<std::string> run_sql(const std::filesystem::path& db, const std::string& sql);
// The first column of the first row that `sql` reads from `db`, through a read-only
// connection of its own (waiting up to 5 s for a lock); nullopt when there is no such row,
// the value is NULL or the query fails.
std::optional<std::string> query_text(const std::filesystem::path& db, const std::string& sql);

// Milliseconds since the epoch of a UTC date and time (proleptic calendar both ways).
int64_t utc_time_ms(int64_t year, int month, int day, int hour = 0, int minute = 0, int second = 0);

// For tests that run GTK and a web view in this process: points it (and the web processes,
// which inherit it) at `display`, with the XDG runtime, cache and data folders inside `dir`,
// and without what WebKit cannot have under Xvfb (GPU compositing, the sandbox, an
// accessibility bus). Call before GTK is initialised.
void use_webview_environment(const std::string& display, const std::filesystem::path& dir);

// The folder of the test binaries' build tree (CORVANE_BUILD_DIR).
std::filesystem::path build_dir();

}  // namespace corvane::testing
