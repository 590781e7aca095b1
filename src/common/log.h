// The logging facade. Records carry a target (a module path such as "app_lib::bridge"), a
// level and a message. Nothing is written until install() has set up the log outputs;
// after that, records of level Info and above go, as one line each, to standard output and
// to the log file. All functions are safe from any thread; lines are never interleaved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/result.h"

namespace corvane::log {

enum class Level { kError = 1, kWarn = 2, kInfo = 3, kDebug = 4, kTrace = 5 };

// Size limit of the log file, in bytes.
inline constexpr uint64_t kMaxFileBytes = 40000;

void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view m) { write(Level::kError, target, m); }
inline void warn(std::string_view target, std::string_view m) { write(Level::kWarn, target, m); }
inline void info(std::string_view target, std::string_view m) { write(Level::kInfo, target, m); }

// One log line, "\n" included:
// "[2025-03-04][08:05:09][app_lib::bridge][WARN] message\n", the time stamp in UTC.
std::string format_line(Level level, std::string_view target, std::string_view message,
                        int64_t unix_ms);

// The log file with its size rule: a file of kMaxFileBytes or more is deleted when opened;
// a line that would take a non-empty file past kMaxFileBytes first has the file deleted and
// begun anew. A single longer line goes whole into the empty file. Not synchronised.
class LogFile {
 public:
  // Opens (creating when missing) `path` for appending.
  static Result<LogFile> open(const std::filesystem::path& path);

  LogFile(LogFile&& other) noexcept;
  LogFile& operator=(LogFile&& other) noexcept;
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;
  ~LogFile();

  // Writes `line` as it is; failures are dropped.
  void write(std::string_view line);

 private:
  LogFile(std::filesystem::path path, int fd, uint64_t size);
  void reopen_empty();

  std::filesystem::path path_;
  int fd_ = -1;
  uint64_t size_ = 0;
};

// Installs the log outputs: creates `log_dir` with missing parents, opens
// "<log_dir>/Corvane Desktop.log", and from then on writes Info and above to standard output
// and that file. The error says why the folder or the file could not be made.
Result<void> install(const std::filesystem::path& log_dir);

// Whether install() has succeeded in this process.
bool installed();

}  // namespace corvane::log
