// Where the agent keeps its files. Pure functions of their inputs; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>

#include "common/result.h"

namespace corvane {

// The folder that an XDG base-directory variable names: `value` when it is an absolute
// path, else absent (unset, empty and relative values are ignored). `value` may be null.
std::optional<std::filesystem::path> xdg_base_dir(const char* value);

// The user's data directory: `xdg_data_home` when it is an absolute path, otherwise
// ".local/share" inside `home`. Absent when neither gives a folder. Either input may be null.
std::optional<std::filesystem::path> user_data_dir(const char* xdg_data_home, const char* home);

// The application data folder: the user's data directory joined with the identifier.
std::optional<std::filesystem::path> app_data_dir(const char* xdg_data_home, const char* home);

// app_data_dir() from this process's environment (HOME, else the password database);
// the error is "unknown path" when no folder can be found.
Result<std::filesystem::path> app_data_dir_from_env();

// The user's data directory from this process's environment, as above.
Result<std::filesystem::path> user_data_dir_from_env();

}  // namespace corvane
