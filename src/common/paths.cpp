#include "common/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "common/identity.h"

namespace corvane {

std::optional<std::filesystem::path> xdg_base_dir(const char* value) {
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

std::optional<std::filesystem::path> user_data_dir(const char* xdg_data_home, const char* home) {
  if (auto dir = xdg_base_dir(xdg_data_home)) return dir;
  if (home != nullptr && home[0] != '\0') {
    return std::filesystem::path(home) / ".local" / "share";
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> app_data_dir(const char* xdg_data_home, const char* home) {
  auto dir = user_data_dir(xdg_data_home, home);
  if (!dir) return std::nullopt;
  return *dir / kIdentifier;
}

namespace {
std::string home_from_passwd() {
  std::vector<char> buf(16384);
  struct passwd pw {};
  struct passwd* out = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out != nullptr &&
      out->pw_dir != nullptr) {
    return out->pw_dir;
  }
  return {};
}
}  // namespace

Result<std::filesystem::path> user_data_dir_from_env() {
  const char* home = std::getenv("HOME");
  std::string fallback;
  if (home == nullptr || home[0] == '\0') {
    fallback = home_from_passwd();
    home = fallback.empty() ? nullptr : fallback.c_str();
  }
  auto dir = user_data_dir(std::getenv("XDG_DATA_HOME"), home);
  if (!dir) return err("unknown path");
  return *dir;
}

Result<std::filesystem::path> app_data_dir_from_env() {
  auto dir = user_data_dir_from_env();
  if (!dir.ok()) return dir;
  return *dir / kIdentifier;
}

}  // namespace corvane
