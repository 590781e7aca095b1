// Unicode text helpers on ICU. All texts are UTF-8; a byte sequence that is not valid UTF-8
// is read as U+FFFD where a helper has to decode it. Stateless and safe from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::text {

// True when `s` is well-formed UTF-8 (no surrogates, no overlong forms).
bool is_valid_utf8(std::string_view s);

// `s` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string to_valid_utf8(std::string_view s);

// The full Unicode lower-case mapping of the whole text, final-sigma rule included
// ("ΟΔΟΣ" -> "οδος" with a final ς), language-independent.
std::string to_lower(std::string_view s);

// True for a code point with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `s` without leading and trailing White_Space characters.
std::string_view trim(std::string_view s);

// The non-empty runs of `s` between White_Space characters.
std::vector<std::string_view> split_white_space(std::string_view s);

// The number of Unicode scalar values in `s`.
size_t char_count(std::string_view s);

// The first `n` scalar values of `s` (all of `s` when it is shorter).
std::string_view truncate_chars(std::string_view s, size_t n);

}  // namespace corvane::text
