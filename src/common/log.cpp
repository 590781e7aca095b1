#include "common/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>

#include "common/clock.h"
#include "common/fatal.h"
#include "common/identity.h"

namespace corvane::log {

namespace {

const char* level_name(Level level) {
  switch (level) {
    case Level::kError:
      return "ERROR";
    case Level::kWarn:
      return "WARN";
    case Level::kInfo:
      return "INFO";
    case Level::kDebug:
      return "DEBUG";
    case Level::kTrace:
      return "TRACE";
  }
  return "INFO";
}

struct Outputs {
  std::mutex mu;
  std::optional<LogFile> file;
  bool on = false;
};

Outputs& outputs() {
  static Outputs* o = new Outputs();  // never destroyed: threads may log during exit
  return *o;
}

}  // namespace

std::string format_line(Level level, std::string_view target, std::string_view message,
                        int64_t unix_ms) {
  time_t secs = static_cast<time_t>(unix_ms >= 0 ? unix_ms / 1000 : (unix_ms - 999) / 1000);
  struct tm tm {};
  gmtime_r(&secs, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d][%02d:%02d:%02d]", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line = stamp;
  line += '[';
  line += target;
  line += "][";
  line += level_name(level);
  line += "] ";
  line += message;
  line += '\n';
  return line;
}

LogFile::LogFile(std::filesystem::path path, int fd, uint64_t size)
    : path_(std::move(path)), fd_(fd), size_(size) {}

LogFile::LogFile(LogFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(other.fd_), size_(other.size_) {
  other.fd_ = -1;
}

LogFile& LogFile::operator=(LogFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    path_ = std::move(other.path_);
    fd_ = other.fd_;
    size_ = other.size_;
    other.fd_ = -1;
  }
  return *this;
}

LogFile::~LogFile() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
int open_append(const std::filesystem::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}
}  // namespace

Result<LogFile> LogFile::open(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<uint64_t>(st.st_size) >= kMaxFileBytes) {
    ::unlink(path.c_str());
  }
  int fd = open_append(path);
  if (fd < 0) return err(errno_text(errno));
  uint64_t size = 0;
  if (::fstat(fd, &st) == 0) size = static_cast<uint64_t>(st.st_size);
  return LogFile(path, fd, size);
}

void LogFile::reopen_empty() {
  if (fd_ >= 0) ::close(fd_);
  ::unlink(path_.c_str());
  fd_ = open_append(path_);
  size_ = 0;
}

void LogFile::write(std::string_view line) {
  if (size_ > 0 && size_ + line.size() > kMaxFileBytes) reopen_empty();
  if (fd_ < 0) return;
  size_t done = 0;
  while (done < line.size()) {
    ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  size_ += done;
}

void write(Level level, std::string_view target, std::string_view message) {
  if (level > Level::kInfo) return;
  Outputs& o = outputs();
  std::lock_guard<std::mutex> lock(o.mu);
  if (!o.on) return;
  std::string line = format_line(level, target, message, now_ms());
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
  if (o.file) o.file->write(line);
}

Result<void> install(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec) return err("failed to create log folder " + log_dir.string() + ": " + ec.message());
  auto file = LogFile::open(log_dir / (std::string(kProductName) + ".log"));
  if (!file.ok()) return err("failed to open log file: " + file.error());
  Outputs& o = outputs();
  std::lock_guard<std::mutex> lock(o.mu);
  o.file.emplace(std::move(file.value()));
  o.on = true;
  return {};
}

bool installed() {
  Outputs& o = outputs();
  std::lock_guard<std::mutex> lock(o.mu);
  return o.on;
}

}  // namespace corvane::log
