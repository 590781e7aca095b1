// Hashing for the bridge key, on GLib's GChecksum. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace corvane {

// Lower-case hex SHA-256 of `data`.
std::string sha256_hex(std::string_view data);

// The stored form of a bridge key: "sha256:" and the lower-case hex SHA-256 of the key.
std::string bridge_key_digest(std::string_view key);

// Compares in time that depends only on the lengths, not on where the texts differ.
bool constant_time_equal(std::string_view a, std::string_view b);

}  // namespace corvane
