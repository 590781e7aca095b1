#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace corvane::testing {

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

void use_webview_environment(const std::string& display, const std::filesystem::path& dir) {
  setenv("DISPLAY", display.c_str(), 1);
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("NO_AT_BRIDGE", "1", 1);
  setenv("GTK_A11Y", "none", 1);
  setenv("GDK_BACKEND", "x11", 1);
  setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1);
  setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
  setenv("LIBGL_ALWAYS_SOFTWARE", "1", 1);
}

namespace {

// The termination signals that own_descendants() passes on to the program it runs.
constexpr int kPassedOn[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Waits for `child` to end and returns its wait status, passing each signal of kPassedOn on
// to it. Those signals and SIGCHLD are blocked (`waited`) and taken here by sigwaitinfo, not by
// a handler: a ThreadSanitizer runtime defers a handler until the thread reaches a point it
// checks, which a process blocked in waitpid never does. SIGCHLD was blocked before the child
// was made, so an end between the look and the wait leaves it pending and is never missed.
int wait_passing_signals(pid_t child, const sigset_t& waited) {
  while (true) {
    int st;
    pid_t r;
    // Orphans adopted along the way end here too; they are reaped as they come.
    while ((r = waitpid(-1, &st, WNOHANG)) > 0) {
      if (r == child) return st;
    }
    if (r < 0 && errno != EINTR) return 1 << 8;  // cannot happen while the child lives
    siginfo_t info;
    const int sig = sigwaitinfo(&waited, &info);
    if (sig > 0 && sig != SIGCHLD) kill(child, sig);
  }
}

struct ProcEntry {
  pid_t pid;
  pid_t ppid;
  char state;
  std::string comm;
};

// Every process of the system that /proc shows, with its parent and state.
std::vector<ProcEntry> process_table() {
  std::vector<ProcEntry> out;
  DIR* dir = opendir("/proc");
  if (dir == nullptr) return out;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses, so the fields are
    // read after the last ')'.
    const std::string stat = read_file(std::string("/proc/") + e->d_name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    const size_t open = stat.find('(');
    char state = 0;
    int ppid = 0;
    if (open > close || std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) {
      continue;
    }
    out.push_back({static_cast<pid_t>(pid), static_cast<pid_t>(ppid), state,
                   stat.substr(open + 1, close - open - 1)});
  }
  closedir(dir);
  return out;
}

std::string process_name(pid_t pid) {
  std::string name = read_file("/proc/" + std::to_string(pid) + "/comm");
  if (!name.empty() && name.back() == '\n') name.pop_back();
  return name;
}

// Reaps every child that has ended, without waiting.
void reap_ended() {
  int st;
  while (waitpid(-1, &st, WNOHANG) > 0) {
  }
}

// Stops every living process below `self`: SIGTERM once to each, SIGKILL to what still runs
// 5 s later, until none is left; reaps them all. Orphans come to `self` as their parents end.
void stop_descendants(pid_t self) {
  std::set<pid_t> told;
  std::set<pid_t> killed;
  const auto kill_at = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (true) {
    reap_ended();
    const std::vector<pid_t> left = descendants_of(self);
    if (left.empty()) break;
    const bool late = std::chrono::steady_clock::now() >= kill_at;
    for (pid_t pid : left) {
      if (!late) {
        if (told.insert(pid).second) kill(pid, SIGTERM);
      } else if (killed.insert(pid).second) {
        std::fprintf(stderr, "test support: %d (%s) still ran 5 s after SIGTERM; killed\n", pid,
                     process_name(pid).c_str());
        kill(pid, SIGKILL);
      }
    }
    sleep_ms(5);
  }
  // What is left below `self` are zombies, its own children by now.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  int st;
  while (waitpid(-1, &st, WNOHANG) >= 0 && std::chrono::steady_clock::now() < until) {
    sleep_ms(1);
  }
}

}  // namespace

std::vector<pid_t> descendants_of(pid_t root) {
  const std::vector<ProcEntry> table = process_table();
  std::vector<pid_t> out;
  std::vector<pid_t> parents{root};
  // Breadth first, so parents come before their children.
  for (size_t i = 0; i < parents.size(); ++i) {
    for (const ProcEntry& e : table) {
      if (e.ppid != parents[i]) continue;
      parents.push_back(e.pid);
      if (e.state != 'Z' && e.state != 'X') out.push_back(e.pid);
    }
  }
  return out;
}

std::vector<pid_t> child_processes(pid_t parent, const std::string& name) {
  std::vector<pid_t> out;
  for (const ProcEntry& e : process_table()) {
    if (e.ppid == parent && e.comm.rfind(name.substr(0, 15), 0) == 0) out.push_back(e.pid);
  }
  return out;
}

void own_descendants() {
  if (prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) return;
  const pid_t self = getpid();
  // Blocked from before the fork, so that none of these signals is lost before the owner
  // waits for it; the child gets the mask it had back.
  sigset_t waited, before;
  sigemptyset(&waited);
  for (int sig : kPassedOn) sigaddset(&waited, sig);
  sigaddset(&waited, SIGCHLD);
  sigprocmask(SIG_BLOCK, &waited, &before);
  std::fflush(nullptr);
  const pid_t child = fork();
  if (child < 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    return;
  }
  if (child == 0) {
    sigprocmask(SIG_SETMASK, &before, nullptr);
    // The program ends with its owner, should the owner itself be killed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != self) _exit(1);
    return;
  }
  const int status = wait_passing_signals(child, waited);
  stop_descendants(self);
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  // End by the child's signal, so the caller sees what the child met; the child has already
  // written any core.
  const int sig = WTERMSIG(status);
  rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  sigprocmask(SIG_UNBLOCK, &set, nullptr);
  raise(sig);
  _exit(128 + sig);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "corvane-test-XXXXXX").string();
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

TmpfsMount::TmpfsMount(size_t bytes) : options_("size=" + std::to_string(bytes) + ",mode=0700") {
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options_.c_str()) != 0) {
    error_ = "cannot mount a tmpfs on " + dir_.path().string() + ": " + std::strerror(errno);
  }
}

TmpfsMount::~TmpfsMount() {
  if (ok()) ::umount2(dir_.path().c_str(), MNT_DETACH);
}

std::optional<std::string> TmpfsMount::remount_read_only() {
  if (::mount("tmpfs", dir_.path().c_str(), "tmpfs", MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
              options_.c_str()) != 0) {
    return std::string("cannot remount read-only: ") + std::strerror(errno);
  }
  return std::nullopt;
}

void TmpfsMount::fill() {
  int fd =
      ::open((dir_.path() / "filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string block(4096, 'x');
  // Whole blocks first, then single bytes for the last partial page.
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  while (::write(fd, "x", 1) > 0) {
  }
  ::close(fd);
}

void TmpfsMount::free_space() { ::unlink((dir_.path() / "filler").c_str()); }

namespace {

[[noreturn]] void exec_child(const std::vector<std::string>& argv, const Process::Env& env) {
  for (const auto& [k, v] : env) {
    if (v) {
      setenv(k.c_str(), v->c_str(), 1);
    } else {
      unsetenv(k.c_str());
    }
  }
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  execvp(args[0], args.data());
  _exit(127);
}

void redirect(int target, const std::filesystem::path& file) {
  if (file.empty()) return;
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  if (fd >= 0) {
    dup2(fd, target);
    close(fd);
  }
}

// Reads one line from `fd` with a time limit.
std::string read_line(int fd, int timeout_ms) {
  std::string out;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    ssize_t n = read(fd, &c, 1);
    if (n <= 0) break;
    if (c == '\n') return out;
    out += c;
  }
  return out;
}

pid_t spawn_with_pipe(const std::vector<std::string>& argv, int& read_end, int child_fd) {
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe failed");
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid == 0) {
    // A service also ends when the thread that started it ends without stopping it, in a
    // program that has no owner of its processes (own_descendants) or whose owner was killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != parent) _exit(1);
    close(fds[0]);
    if (fds[1] != child_fd) {
      dup2(fds[1], child_fd);
      close(fds[1]);
    }
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    if (child_fd != 1) dup2(devnull, 1);
    dup2(devnull, 2);
    exec_child(argv, {});
  }
  close(fds[1]);
  read_end = fds[0];
  return pid;
}

void kill_and_reap(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 100; ++i) {
    int st;
    if (waitpid(pid, &st, WNOHANG) == pid) return;
    sleep_ms(20);
  }
  kill(pid, SIGKILL);
  int st;
  waitpid(pid, &st, 0);
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const Env& env,
                 const std::filesystem::path& stdout_file,
                 const std::filesystem::path& stderr_file) {
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    setpgid(0, 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    redirect(1, stdout_file);
    redirect(2, stderr_file);
    exec_child(argv, env);
  }
}

Process::~Process() { stop(); }

std::optional<int> Process::wait(std::chrono::milliseconds limit) {
  if (status_) return status_;
  auto until = std::chrono::steady_clock::now() + limit;
  while (true) {
    int st;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() >= until) return std::nullopt;
    sleep_ms(10);
  }
}

bool Process::running() { return !wait(std::chrono::milliseconds(0)).has_value(); }

void Process::stop() {
  if (pid_ <= 0 || status_) return;
  kill(-pid_, SIGTERM);
  if (!wait(std::chrono::seconds(3))) {
    kill(-pid_, SIGKILL);
    wait(std::chrono::seconds(3));
  }
}

Xvfb::Xvfb() {
  int fd = -1;
  // -displayfd makes the server pick a free display and write its number to fd 3.
  pid_ = spawn_with_pipe(
      {"Xvfb", "-displayfd", "3", "-screen", "0", "1280x1024x24", "-nolisten", "tcp", "-noreset"},
      fd, 3);
  std::string n = read_line(fd, 15000);
  close(fd);
  if (n.empty()) {
    kill_and_reap(pid_);
    throw std::runtime_error("Xvfb did not start");
  }
  display_ = ":" + n;
}

Xvfb::~Xvfb() { kill_and_reap(pid_); }

DbusSession::DbusSession(const std::filesystem::path& config) {
  int fd = -1;
  const std::string which = config.empty() ? "--session" : "--config-file=" + config.string();
  pid_ = spawn_with_pipe({"dbus-daemon", which, "--nofork", "--print-address=3"}, fd, 3);
  address_ = read_line(fd, 15000);
  close(fd);
  if (address_.empty()) {
    kill_and_reap(pid_);
    throw std::runtime_error("dbus-daemon did not start");
  }
}

DbusSession::~DbusSession() { kill_and_reap(pid_); }

std::vector<std::string> in_clean_env(const Process::Env& vars,
                                      const std::vector<std::string>& argv) {
  std::vector<std::string> out{"env", "-i"};
  for (const auto& [name, value] : vars) {
    if (value) out.push_back(name + "=" + *value);
  }
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

int run(const std::vector<std::string>& argv, const Process::Env& env) {
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    exec_child(argv, env);
  }
  int st;
  if (waitpid(pid, &st, 0) != pid) return -1;
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

int free_port() {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(s);
  return port;
}

int64_t local_time_ms(int year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&tm)) * 1000;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::string> run_sql(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  if (sqlite3_open(db.c_str(), &c) != SQLITE_OK) {
    std::string error = c ? sqlite3_errmsg(c) : "out of memory";
    sqlite3_close(c);
    return "open " + db.string() + ": " + error;
  }
  sqlite3_busy_timeout(c, 5000);
  char* msg = nullptr;
  const int rc = sqlite3_exec(c, sql.c_str(), nullptr, nullptr, &msg);
  std::string error = msg ? msg : "";
  sqlite3_free(msg);
  sqlite3_close(c);
  if (rc != SQLITE_OK) return error + " (" + sql + ")";
  return std::nullopt;
}

std::optional<std::string> query_text(const std::filesystem::path& db, const std::string& sql) {
  sqlite3* c = nullptr;
  std::optional<std::string> out;
  if (sqlite3_open_v2(db.c_str(), &c, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(c, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(c, sql.c_str(), -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW && sqlite3_column_type(st, 0) != SQLITE_NULL) {
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(c);
  return out;
}

int64_t utc_time_ms(int64_t year, int month, int day, int hour, int minute, int second) {
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

std::filesystem::path build_dir() { return CORVANE_BUILD_DIR; }

}  // namespace corvane::testing
