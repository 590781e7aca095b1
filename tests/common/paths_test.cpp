/*
 * Checks how the data folder is chosen from XDG and home values, and how bridge keys are hashed
 * and compared. The values are passed as arguments, with a null pointer for an unset variable, so
 * no test changes the environment.
 */
#include "common/paths.h"

#include <gtest/gtest.h>

#include "common/crypto.h"
#include "common/identity.h"

namespace corvane {
namespace {

TEST(Paths, DataFolder) {
  struct Case {
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  } cases[] = {
      {"/x/data", "/home/u", "/x/data"},       {"relative/data", "/home/u", "/home/u/.local/share"},
      {"", "/home/u", "/home/u/.local/share"}, {nullptr, "/home/u", "/home/u/.local/share"},
      {nullptr, nullptr, std::nullopt},        {"rel", "", std::nullopt},
  };
  // An unusable XDG value falls back to home: "relative/data" with /home/u gives
  // /home/u/.local/share. An empty home counts as a missing one.
  for (const Case& c : cases) {
    auto got = user_data_dir(c.xdg, c.home);
    EXPECT_EQ(got.has_value(), c.want.has_value());
    if (got && c.want) EXPECT_EQ(got->string(), *c.want);
  }
  // An absolute XDG value makes home unnecessary, so null is fine here.
  EXPECT_EQ(app_data_dir("/x", nullptr)->string(), std::string("/x/") + kIdentifier);
}

TEST(Paths, AnXdgFolderCountsOnlyAsAnAbsolutePath) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"/run/user/1000", "/run/user/1000"},
      {"/", "/"},
      {"run/user/1000", std::nullopt},
      {"./run", std::nullopt},
      {"~/run", std::nullopt},
      {"", std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    std::optional<std::filesystem::path> got = xdg_base_dir(value);
    EXPECT_EQ(got ? std::optional<std::string>(got->string()) : std::nullopt, want)
        << (value ? value : "(null)");
  }
}

TEST(Crypto, BridgeKeyDigest) {
  EXPECT_EQ(bridge_key_digest("abc"),
            "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", "abd"));
  // A prefix must not compare equal: the length counts as well as the bytes.
  EXPECT_FALSE(constant_time_equal("abc", "ab"));
}

}  // namespace
}  // namespace corvane
