// The log of a test process, installed once in a folder of its own.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>

#include "common/log.h"
#include "support.h"

namespace corvane::testing {

// The log file of this test process; the log is installed on first use.
inline std::filesystem::path log_file() {
  static TempDir* dir = [] {
    auto* d = new TempDir();
    if (!log::install(d->path()).ok()) ADD_FAILURE() << "log not installed";
    return d;
  }();
  return dir->path() / "Corvane Desktop.log";
}

}  // namespace corvane::testing
