/*
 * Checks the exact text of a formatted line, the size limit of a log file, and the install step
 * that connects the free logging functions to a file. The file tests work in a temporary folder,
 * bring a file to a chosen size with fill, and look at the disk while the log is still open.
 * Messages passed to write, info and warn reach a file only once install has succeeded.
 */
#include "common/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "support.h"

namespace corvane::log {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void fill(const fs::path& p, size_t bytes) {
  std::ofstream out(p, std::ios::binary);
  out << std::string(bytes, 'x');
}

TEST(LogFormat, Line) {
  // 2025-03-04 08:05:09 UTC
  EXPECT_EQ(format_line(Level::kWarn, "app_lib::bridge", "port busy", 1741075509123),
            "[2025-03-04][08:05:09][app_lib::bridge][WARN] port busy\n");
  EXPECT_EQ(format_line(Level::kInfo, "t", "m", 0), "[1970-01-01][00:00:00][t][INFO] m\n");
  // One millisecond before the epoch belongs to the second before it, so the time must round down
  // to 23:59:59; truncating toward zero would give 00:00:00.
  EXPECT_EQ(format_line(Level::kError, "t", "", -1), "[1969-12-31][23:59:59][t][ERROR] \n");
}

TEST(LogFile, SizeRuleAtStart) {
  corvane::testing::TempDir dir;
  fs::path p = dir.path() / "a.log";

  fill(p, kMaxFileBytes - 1);  // stays and is appended to
  {
    auto f = LogFile::open(p);
    ASSERT_TRUE(f.ok()) << f.error();
    f->write("y");
    // Reaching the limit exactly is still allowed; only a write that would go past it starts the
    // file again.
    EXPECT_EQ(fs::file_size(p), kMaxFileBytes);
    f->write("z\n");  // would pass the limit: the file begins anew
    EXPECT_EQ(slurp(p), "z\n");
  }
  fill(p, kMaxFileBytes);  // deleted at start
  {
    auto f = LogFile::open(p);
    ASSERT_TRUE(f.ok());
    EXPECT_EQ(fs::file_size(p), 0u);
  }
}

TEST(LogFile, LongLineIntoEmptyFileIsWrittenWhole) {
  corvane::testing::TempDir dir;
  fs::path p = dir.path() / "a.log";
  auto f = LogFile::open(p);
  ASSERT_TRUE(f.ok());
  std::string line(kMaxFileBytes + 500, 'l');
  f->write(line);
  EXPECT_EQ(fs::file_size(p), line.size());
  f->write("next\n");  // non-empty and over the limit: begun anew
  EXPECT_EQ(slurp(p), "next\n");
}

TEST(LogFile, OpenFailsInMissingFolder) {
  corvane::testing::TempDir dir;
  EXPECT_FALSE(LogFile::open(dir.path() / "no" / "a.log").ok());
}

TEST(LogInstall, WritesInfoAndAboveToTheFile) {
  corvane::testing::TempDir dir;
  fs::path logs = dir.path() / "data" / "logs";
  write(Level::kInfo, "app_lib::test", "before install");  // dropped
  // Neither data nor logs exists yet, so install has to create both levels.
  ASSERT_TRUE(install(logs).ok());
  info("app_lib::test", "hello");
  write(Level::kDebug, "app_lib::test", "dropped");
  warn("app_lib::test", "careful");
  std::string text = slurp(logs / "Corvane Desktop.log");
  EXPECT_EQ(text.find("before install"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find("][app_lib::test][INFO] hello\n"), std::string::npos);
  EXPECT_NE(text.find("][app_lib::test][WARN] careful\n"), std::string::npos);
  EXPECT_EQ(text[0], '[');
}

TEST(LogInstall, FolderThatCannotBeMadeIsAnError) {
  corvane::testing::TempDir dir;
  // A regular file stands where a parent folder is needed, so creating the folder fails whatever
  // the user's permissions are.
  fill(dir.path() / "file", 1);
  auto r = install(dir.path() / "file" / "logs");
  EXPECT_FALSE(r.ok());
}

}  // namespace
}  // namespace corvane::log
